// The plain page of the bridge's state needs no script of its own yet.
"use strict";
