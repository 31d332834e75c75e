/* Tabs matched by position: the n-th tab of the bar shows the n-th section. */
"use strict";
(function (window) {
  function CBPFWTabs(el) {
    this.el = el;
    this.tabs = Array.prototype.slice.call(el.querySelectorAll("nav > ul > li"));
    this.items = Array.prototype.slice.call(el.querySelectorAll(".content-wrap > section"));
    this.current = -1;
    var self = this;
    this.tabs.forEach(function (tab, idx) {
      tab.addEventListener("click", function (ev) {
        ev.preventDefault();
        self.show(idx);
      });
    });
    this.show(0);
  }
  CBPFWTabs.prototype.show = function (idx) {
    if (this.current >= 0) {
      this.tabs[this.current].classList.remove("tab-current");
      this.items[this.current].classList.remove("content-current");
    }
    this.current = idx;
    this.tabs[idx].classList.add("tab-current");
    this.items[idx].classList.add("content-current");
    var ev = new CustomEvent("tabshown", { detail: { index: idx } });
    this.el.dispatchEvent(ev);
  };
  window.CBPFWTabs = CBPFWTabs;
})(window);
