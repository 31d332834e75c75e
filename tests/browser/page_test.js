// The set-up page in headless chromium against the real service on loopback, with the
// simulated terminal on a pty and the simulated processing host on loopback HTTPS behind it.
// Every request that leaves loopback is cut, so the page is seen working without a network.
// Every program started here (the service, the simulators, the browser) has all its folders in
// the test's temporary folder. A second service is registered as a kiosk from the page.
// Screenshots of the Status, Confirm connection and Sale tabs go to the screenshot folder.
"use strict";
const { chromium } = require("playwright-core");
const { spawn } = require("child_process");
const crypto = require("crypto");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");

const SOURCE = process.env.LINVARRO_SOURCE_DIR;
const BINARY = process.env.LINVARRO_BINARY_DIR;
const SHOTS = process.env.LINVARRO_SCREENSHOT_DIR || path.join(BINARY, "tests", "browser", "screenshots");
const ACCOUNT = "bridge-user:bridge-pass-Secret1";
const PASSWORD = "bridge-pass-Secret1";

let failures = 0;
function check(ok, what) {
  if (ok) { console.log("ok   " + what); } else { failures++; console.log("FAIL " + what); }
}

const children = [];
function start(cmd, args, opts) {
  const child = spawn(cmd, args, Object.assign({ stdio: ["ignore", "pipe", "pipe"] }, opts));
  children.push(child);
  child.output = "";
  child.stdout.on("data", (d) => { child.output += d; });
  child.stderr.on("data", (d) => { child.output += d; });
  return child;
}
function waitFor(child, re, ms) {
  return new Promise((resolve, reject) => {
    const until = Date.now() + ms;
    (function poll() {
      const m = child.output.match(re);
      if (m) return resolve(m);
      if (child.exitCode !== null) return reject(new Error("exited: " + child.output));
      if (Date.now() > until) return reject(new Error("no " + re + " in: " + child.output));
      setTimeout(poll, 50);
    })();
  });
}
// The environment with every folder a program may write under (its home, the XDG folders and
// the application folders the service takes its global, system and cache folders from) inside
// `dir`; nothing inherited points elsewhere.
function foldersIn(dir) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith("XDG_")) env[k] = v;
  const folders = { HOME: "home", XDG_CONFIG_HOME: "home/.config", XDG_DATA_HOME: "home/.local/share",
    XDG_STATE_HOME: "home/.local/state", XDG_CACHE_HOME: "home/.cache", XDG_RUNTIME_DIR: "run",
    APPDATA: "appdata", LOCALAPPDATA: "localappdata", PROGRAMDATA: "programdata" };
  for (const [k, sub] of Object.entries(folders)) {
    env[k] = path.join(dir, sub);
    fs.mkdirSync(env[k], { recursive: true, mode: 0o700 });
  }
  return env;
}
// The files below a folder, by their paths relative to it.
function filesBelow(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).map(String)
    .filter((f) => fs.statSync(path.join(dir, f)).isFile()).sort();
}
function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}
function which(name) {
  for (const dir of (process.env.PATH || "").split(":")) {
    const p = path.join(dir, name);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch (e) { /* next */ }
  }
  return null;
}

// A websocket client of its own (node has none built in): the upgrade, then masked text
// messages, several of them written at once so that the hub gets them as one burst.
function wsOpen(base) {
  const u = new URL(base);
  return new Promise((resolve, reject) => {
    const sock = net.connect(Number(u.port), u.hostname);
    let head = "";
    const onData = (d) => {
      head += d.toString("latin1");
      const end = head.indexOf("\r\n\r\n");
      if (end < 0) return;
      sock.off("data", onData);
      if (!/^HTTP\/1\.1 101/.test(head)) { sock.destroy(); return reject(new Error("no upgrade: " + head)); }
      sock.on("data", () => {});  // what the hub sends back to this client is not looked at
      resolve(sock);
    };
    sock.on("data", onData);
    sock.on("error", reject);
    sock.on("connect", () => sock.write("GET /ws HTTP/1.1\r\nHost: " + u.host +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" +
      "Sec-WebSocket-Key: " + crypto.randomBytes(16).toString("base64") + "\r\n\r\n"));
  });
}
function wsFrame(opcode, text) {
  const payload = Buffer.from(text, "utf8");
  if (payload.length > 125) throw new Error("a test message is short");
  const mask = crypto.randomBytes(4);
  const out = Buffer.alloc(6 + payload.length);
  out[0] = 0x80 | opcode;
  out[1] = 0x80 | payload.length;
  mask.copy(out, 2);
  for (let i = 0; i < payload.length; i++) out[6 + i] = payload[i] ^ mask[i % 4];
  return out;
}
function wsClose(sock) {
  return new Promise((resolve) => {
    sock.on("close", resolve);
    sock.end(wsFrame(0x8, ""));
    setTimeout(() => { sock.destroy(); resolve(); }, 2000);
  });
}

// Stops what was started, waiting for each to end, so that nothing writes into the temporary
// folder after it is removed.
async function stopAll() {
  await Promise.all(children.map((c) => new Promise((resolve) => {
    if (c.exitCode !== null || c.signalCode !== null) return resolve();
    c.on("exit", resolve);
    c.kill("SIGTERM");
    setTimeout(() => { c.kill("SIGKILL"); }, 10000);
  })));
}

// A service of its own, with its own simulated terminal playing `script`, talking to the
// simulated host at `hostAddr`; its folders and working folder are below `dir`.
async function startService(work, name, hostAddr, script) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  const env = Object.assign(foldersIn(dir), {
    LINVARRO_HOST_CA_FILE: path.join(work, "ca.pem"), LINVARRO_STAGING_HOST: hostAddr,
    LINVARRO_PRODUCTION_HOST: hostAddr });
  const terminal = start(path.join(BINARY, "tools/terminal-sim/terminal-sim"),
    ["--script", path.join(__dirname, script), "--hold"], { cwd: dir, env });
  const pts = (await waitFor(terminal, /port (\/dev\/\S+)/, 20000))[1];
  const port = await freePort();
  const cwd = path.join(dir, "cwd");
  fs.mkdirSync(cwd);
  const service = start(path.join(BINARY, "src/linvarro"), ["-address", "127.0.0.1", "-port",
    String(port)], { cwd, env });
  const base = "http://127.0.0.1:" + port;
  for (let i = 0; ; i++) {
    try { const r = await fetch(base + "/ajax/get-lang"); if (r.ok) break; } catch (e) { /* not yet */ }
    if (i > 200) throw new Error("the service does not answer: " + service.output);
    await new Promise((r) => setTimeout(r, 100));
  }
  // The system folder the service files its log and receipts in.
  return { base, pts, env, system: path.join(env.PROGRAMDATA, "corvane", "linvarro") };
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "linvarro-browser-"));
  fs.mkdirSync(SHOTS, { recursive: true });
  const simEnv = foldersIn(path.join(work, "sims"));
  const host = start(path.join(BINARY, "tools/host-sim/host-sim"), ["--dir", work, "--account",
    ACCOUNT, "--default-host-key", "0123456789ABCDEFFEDCBA9876543210", "--health-info",
    '{"one_time_max_limit": "1000000"}', "--quiet"], { cwd: work, env: simEnv });
  const hostAddr = (await waitFor(host, /listening on https:\/\/([0-9.:]+)/, 20000))[1];
  let context = null;
  try {
    const bridge = await startService(work, "service", hostAddr, "journey.json");
    const exe = which("chromium");
    if (!exe) throw new Error("chromium is not on PATH (scripts/install-deps installs it)");
    const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"];
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    const browserDir = path.join(work, "browser");
    const browserEnv = foldersIn(browserDir);
    context = await chromium.launchPersistentContext(path.join(browserDir, "profile"), {
      executablePath: exe, headless: true, args, env: browserEnv,
      viewport: { width: 1280, height: 900 } });
    await journey(context, bridge);
    const kiosk = await startService(work, "kiosk", hostAddr, "kiosk.json");
    await kioskJourney(context, kiosk);
  } finally {
    if (context) await context.close().catch(() => {});
    await stopAll();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// Cuts the network (only the service on loopback answers) and collects what goes wrong.
async function watch(context, page, base) {
  const problems = [];
  await context.unroute("**/*");
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(base + "/") || url.startsWith("data:")) return route.continue();
    problems.push("left loopback: " + url);
    return route.abort("internetdisconnected");
  });
  page.on("console", (m) => { if (m.type() === "error") problems.push("console: " + m.text()); });
  page.on("pageerror", (e) => problems.push("page error: " + e.message));
  page.on("requestfailed", (r) => problems.push("failed: " + r.url() + " " + (r.failure() || {}).errorText));
  page.on("response", (r) => { if (r.status() >= 400) problems.push("status " + r.status() + ": " + r.url()); });
  return problems;
}

const mn = JSON.parse(fs.readFileSync(path.join(SOURCE, "web/assets/js/i18/mn.json"), "utf8"));
const en = JSON.parse(fs.readFileSync(path.join(SOURCE, "web/assets/js/i18/en.json"), "utf8"));

// What both journeys do with a page.
function helpers(page) {
  return {
    ready: async () => {
      await page.waitForFunction(() => !document.getElementById("lang-select").disabled);
      await page.waitForFunction(() => document.getElementById("st-registered").textContent !== "");
    },
    alertText: async (ok) => {
      const cls = ok ? "alert-success" : "alert-danger";
      await page.waitForSelector("#alert-bar." + cls, { state: "visible", timeout: 120000 });
      return page.textContent("#alert-bar");
    },
    clearAlert: () => page.evaluate(() => { $("#alert-bar").stop(true, true).hide().removeClass("alert-success alert-danger"); }),
    progressSeen: () => page.evaluate(() => {
      window.__progress = [];
      const bar = document.getElementById("progress-bar");
      new MutationObserver(() => window.__progress.push(bar.textContent)).observe(bar, { childList: true, characterData: true, subtree: true });
    }),
    // Puts the simulated terminal's port into a port selector and selects it.
    choosePort: (sel, p) => page.evaluate(([sel, p]) => {
      const el = document.querySelector(sel);
      if (![...el.options].some((o) => o.value === p)) { const o = document.createElement("option"); o.value = p; o.textContent = p; el.append(o); }
      el.value = p;
    }, [sel, p]),
  };
}

// The page's progress bar fed by bursts of messages from a websocket client of the test, which
// the hub broadcasts to every page: the server writes the messages waiting for a page into one
// frame, one per line, and every line counts. Bursts are sent until the last message of one
// came in a frame of several lines (the case a page must not drop); the bar then shows it.
async function progressBursts(page, base) {
  const frames = [];
  const onSocket = (ws) => { if (ws.url().endsWith("/ws")) ws.on("framereceived", (f) => frames.push(String(f.payload))); };
  page.on("websocket", onSocket);
  let held = null;
  const holding = new Promise((resolve) => {
    page.context().route("**/ajax/echo", (route) => { held = route; resolve(); });
  });
  await page.click("#btn-echo");
  await holding;  // the progress dialog is open, with its socket
  const sender = await wsOpen(base);
  let coalesced = false;
  let bar = "";
  let last = 0;
  try {
    // The page's socket is up once a message reaches it.
    for (let i = 0; !frames.some((f) => f.includes('"percent":1}')); i++) {
      if (i > 100) throw new Error("the page's websocket gets nothing");
      sender.write(wsFrame(0x1, '{"percent":1}'));
      await new Promise((r) => setTimeout(r, 100));
    }
    for (let round = 0; round < 20 && !coalesced; round++) {
      last = 50 + round;
      const texts = [];
      for (let n = 2; n < 42; n++) texts.push(JSON.stringify({ percent: n }));
      texts.push("", "not json {", JSON.stringify({ percent: last }));
      sender.write(Buffer.concat(texts.map((t) => wsFrame(0x1, t))));
      const want = '{"percent":' + last + "}";
      const until = Date.now() + 10000;
      while (!frames.some((f) => f.split("\n").includes(want)) && Date.now() < until) {
        await new Promise((r) => setTimeout(r, 20));
      }
      const frame = frames.find((f) => f.split("\n").includes(want));
      if (frame === undefined) throw new Error("the burst's last message never reached the page");
      coalesced = frame.includes("\n");
      bar = await page.waitForFunction((v) => document.getElementById("progress-bar").textContent === v,
        last + "%", { timeout: 5000 }).then(() => last + "%", () => page.textContent("#progress-bar"));
      if (bar !== last + "%") break;
    }
  } finally {
    await wsClose(sender);
    page.off("websocket", onSocket);
    await page.context().unroute("**/ajax/echo");
    if (held) await held.continue();
  }
  check(coalesced, "a burst of progress messages reaches the page in frames of several lines");
  check(bar === last + "%", "the bar ends at the burst's last value " + last + "%: " + bar);
}

async function journey(context, bridge) {
  const { base, pts } = bridge;
  const page = context.pages()[0] || await context.newPage();
  const problems = await watch(context, page, base);
  const { ready, alertText, clearAlert, progressSeen, choosePort } = helpers(page);
  const marked = () => page.$$eval("[data-i18n]", (els) => els.map((e) => [e.getAttribute("data-i18n"), e.textContent]));
  const allIn = (pairs, table) => pairs.every(([k, v]) => table[k] === v);
  const current = () => page.$eval("#tabs nav li.tab-current", (e) => e.id);
  const visible = (sel) => page.isVisible(sel);

  // Load with no network.
  await page.goto(base + "/", { waitUntil: "networkidle" });
  await ready();
  check(problems.length === 0, "the page loads with no failed request and no console error " + JSON.stringify(problems));
  check(allIn(await marked(), mn), "every marked element is in Mongolian at first");
  check((await page.textContent("#st-registered")) === "Үгүй", "an unregistered bridge shows Үгүй");
  check(await page.evaluate(() => document.body.classList.contains("lv-dark")), "outside PROD the page is dark");

  // Language switch, kept across the reload.
  await Promise.all([page.waitForNavigation(), page.selectOption("#lang-select", "en")]);
  await ready();
  check(allIn(await marked(), en), "the switch to English re-translates every marked element, also after the reload");
  await page.reload();
  await ready();
  check((await page.$eval("#lang-select", (e) => e.value)) === "en" && allIn(await marked(), en), "English persists across a reload");

  // Shift+F1 shows and hides the PIN pad tab; hiding the current tab returns to Status.
  check(!(await visible("#tab-pinpad")), "the PIN pad tab is hidden at load");
  await page.keyboard.press("Shift+F1");
  check(await visible("#tab-pinpad") && (await current()) === "tab-pinpad", "Shift+F1 shows the PIN pad tab");
  await page.keyboard.press("Shift+F1");
  check(!(await visible("#tab-pinpad")) && (await current()) === "tab-status", "Shift+F1 hides it again and returns to Status");

  // Registration through the form, with the progress bar fed by the websocket.
  await page.screenshot({ path: path.join(SHOTS, "status-unregistered.png"), fullPage: true });
  await page.click("#tab-init a");
  await choosePort("#init-port", pts);
  await page.fill("#init-trc", "CONNECTION-KEY");
  await page.fill("#init-terminal_id", "13100101");
  await page.fill("#init-email", "installer@example.mn");
  await page.fill("#init-password", PASSWORD);
  await page.screenshot({ path: path.join(SHOTS, "confirm-connection.png"), fullPage: true });
  await progressSeen();
  await page.click("#btn-init");
  const regText = await alertText(true).catch(async () => "not ok: " + await page.textContent("#alert-bar"));
  const seen = await page.evaluate(() => window.__progress.slice());
  check(regText === en.registered_ok, "registration succeeds: " + regText);
  check(seen.includes("100%"), "the progress bar reaches 100% through the websocket: " + JSON.stringify(seen));
  await page.waitForNavigation({ timeout: 20000 }).catch(() => {});
  await ready();
  check((await page.textContent("#st-registered")) === "Yes", "after registration Status shows Yes");
  check((await page.textContent("#st-terminal_id")) === "13100101", "and the terminal's id");
  check((await page.textContent("#st-terminal_name")) !== "", "and its name");
  await page.screenshot({ path: path.join(SHOTS, "status.png"), fullPage: true });

  // Network mode 3G (the tests below talk to the host without relaying through the terminal).
  // The tab reads the saved mode into its selector: the choice is made once that has come.
  await Promise.all([page.waitForResponse((r) => r.url().endsWith("/ajax/get-network")),
    page.keyboard.press("Shift+F6")]);
  await page.selectOption("#network-mode", "3G");
  await clearAlert();
  await page.click("#btn-network-save");
  check((await alertText(true)) === "Network тохиргоо амжилттай хийгдлээ.", "the network mode is saved");
  await page.keyboard.press("Shift+F6");

  // Progress bursts while the echo test's request is held, then the echo test and key download.
  await clearAlert();
  await progressBursts(page, base);
  const echo = await alertText(true).catch(async () => "not ok: " + await page.textContent("#alert-bar"));
  check(echo === "Test successfully.", "the echo test shows its success text: " + echo);
  await page.waitForSelector("#progress-dialog", { state: "hidden" });
  await clearAlert();
  await page.click("#btn-skey");
  const skey = await alertText(true).catch(async () => "not ok: " + await page.textContent("#alert-bar"));
  check(skey === "Connection key successfully.", "the key download shows its success text: " + skey);
  await page.waitForSelector("#progress-dialog", { state: "hidden" });

  // A test sale shows the receipt image, filed in the service's own system folder under the
  // reference the page gave the sale.
  const posted = {};
  const onPost = (r) => {
    if (r.method() !== "POST") return;
    if (r.url() === base + "/") posted.sale = r.postDataJSON();
    if (r.url() === base + "/ajax/sale-to-image") posted.image = r.postDataJSON();
  };
  page.on("request", onPost);
  await page.click("#tab-sale a");
  await page.fill("#sale-amount", "1a0.0.5");
  check((await page.inputValue("#sale-amount")) === "10.05", "the amount takes digits and one point only");
  await page.fill("#sale-amount", "1000");
  await clearAlert();
  await page.press("#sale-amount", "Enter");
  const sale = await alertText(true).catch(async () => "not ok: " + await page.textContent("#alert-bar"));
  check(sale === "Transaction successfully.", "Enter on the Sale tab runs the sale: " + sale);
  const img = await page.$eval("#receipt-image", (e) => ({ src: e.getAttribute("src") || "", w: e.naturalWidth }));
  check(img.src.startsWith("data:image/png;base64,") && img.w > 0, "the receipt image is shown");
  page.off("request", onPost);
  const ref = ((posted.sale || {}).service_params || {}).cv_ref_no || "";
  check(/^[0-9]{14}$/.test(ref) && (posted.image || {}).cv_ref_no === ref,
    "the receipt request names the sale's reference " + JSON.stringify(ref) + ": " + JSON.stringify((posted.image || {}).cv_ref_no));
  const receipts = filesBelow(path.join(bridge.system, "Corvane_txns"));
  check(receipts.length === 1 && path.basename(receipts[0]) === ref + ".png",
    "the receipt is saved as <cv_ref_no>.png in the service's own system folder: " + JSON.stringify(receipts));
  check(fs.existsSync(path.join(bridge.system, "log", "cvnlv_debug.log")), "and so is the service's log");
  await page.screenshot({ path: path.join(SHOTS, "sale.png"), fullPage: true });

  // Form rules: nothing is sent while a required field is empty; typed input is filtered.
  let feedbackPosts = 0;
  page.on("request", (r) => { if (r.url().endsWith("/ajax/feedback")) feedbackPosts++; });
  await page.click("#tab-feedback a");
  for (const c of [{ notes: "", phone: "99112233", text: en.feedback_empty },
                   { notes: "it works", phone: "", text: en.phone_empty }]) {
    await page.fill("#fb-notes", c.notes);
    await page.fill("#fb-phone", c.phone);
    await clearAlert();
    await page.click("#btn-feedback");
    check((await alertText(false)) === c.text, "feedback with an empty field says: " + c.text);
  }
  check(feedbackPosts === 0, "and sends nothing");
  await page.fill("#fb-phone", "");
  await page.type("#fb-phone", "12a345678901");
  check((await page.inputValue("#fb-phone")) === "12345678", "the phone field takes at most 8 digits");
  await page.evaluate(() => new Promise((done) => $("#reset-dialog").one("shown.bs.modal", done).modal("show")));
  await page.type("#reset-pin", "9x87654");
  check((await page.inputValue("#reset-pin")) === "9876", "a PIN field takes at most 4 digits");
  await page.evaluate(() => new Promise((done) => $("#reset-dialog").one("hidden.bs.modal", done).modal("hide")));

  // A terminal name holding markup stays text; a failed status reply empties the fields.
  const hostile = "<img src=x onerror=\"window.__xss=1\"><script>window.__xss=2</script>";
  let statusReply = null;
  await context.route("**/ajax/get-status-info-local", (route) => route.fulfill({
    status: 200, contentType: "application/json", body: JSON.stringify(statusReply) }));
  statusReply = { status_code: "ok", msg: { code: "", body: "" }, ret: { init_mode: "NORMAL",
    terminal_id: "13100101", terminal_name: hostile, linvar_version: "x", rand_pin: "1234" } };
  await page.reload();
  await ready();
  await page.waitForFunction(() => document.getElementById("st-terminal_name").textContent !== "");
  check((await page.textContent("#st-terminal_name")) === hostile, "a terminal name with markup is shown as text");
  check(await page.evaluate(() => window.__xss === undefined && document.querySelector("#st-terminal_name *") === null), "and no script of it runs");
  statusReply = { status_code: "ng", msg: { code: "E001", body: "not registered" }, ret: {} };
  await page.reload();
  await ready();
  const fields = await page.$$eval("#section-status dd", (els) => els.filter((e) => e.id !== "st-registered").map((e) => e.textContent));
  check(fields.every((f) => f === "") && (await page.textContent("#st-registered")) === "No", "a failed status reply leaves the fields empty and shows No");
  await context.unroute("**/ajax/get-status-info-local");
  check(problems.length === 0, "no request failed and no console error on the way " + JSON.stringify(problems));
}

// A kiosk with the software PIN pad registered from the page: the registration form sends the
// terminal's port in kiosk mode too, the kiosk's own INIT runs on the simulated terminal.
async function kioskJourney(context, kiosk) {
  const { base, pts } = kiosk;
  for (const p of context.pages()) await p.close();
  const page = await context.newPage();
  const problems = await watch(context, page, base);
  const { ready, alertText, progressSeen, choosePort } = helpers(page);
  await page.goto(base + "/", { waitUntil: "networkidle" });
  await ready();
  await page.click("#tab-init a");
  await page.dblclick("#init-mode-label");
  await page.selectOption("#init-mode", "KIOSK");
  check(await page.isVisible("#init-kiosk") && await page.isVisible("#init-port"),
    "in kiosk mode the form shows the devices and the terminal's port");
  await choosePort("#init-port", pts);
  await page.selectOption("#init-ped_type", "dummy");
  await page.selectOption("#init-dispenser_type", "--");
  await page.selectOption("#init-ups_type", "--");
  await page.fill("#init-trc", "CONNECTION-KEY");
  await page.fill("#init-terminal_id", "13100102");
  await page.fill("#init-email", "installer@example.mn");
  await page.fill("#init-password", PASSWORD);
  let body = null;
  page.on("request", (r) => { if (r.url() === base + "/ajax/init-trc") body = r.postDataJSON(); });
  await progressSeen();
  await page.click("#btn-init");
  const regText = await alertText(true).catch(async () => "not ok: " + await page.textContent("#alert-bar"));
  check(body && body.init_mode === "KIOSK" && body.port_num === pts && body.ped_type === "dummy",
    "the kiosk registration sends the terminal's port: " + JSON.stringify(body && body.port_num));
  check(regText === mn.registered_ok, "the kiosk registration succeeds: " + regText);
  const seen = await page.evaluate(() => window.__progress.slice());
  check(seen.includes("100%"), "and its progress reaches 100%: " + JSON.stringify(seen));
  await page.waitForNavigation({ timeout: 20000 }).catch(() => {});
  await ready();
  check((await page.textContent("#st-registered")) === "Тийм", "after the kiosk registration Status shows Тийм");
  check((await page.textContent("#st-ped")).startsWith("dummy - "), "and the software pad: " + await page.textContent("#st-ped"));
  check(await page.isVisible("#st-kiosk") && !(await page.isVisible("#tab-sale")), "the kiosk status is shown and the Sale tab hidden");
  await page.click("#tab-init a");
  check(await page.isVisible("#other-form") && !(await page.isVisible("#init-form")),
    "the sub-terminal form is offered in place of the registration form");
  check(problems.length === 0, "no request failed and no console error in the kiosk registration " + JSON.stringify(problems));
}

// On a failure the whole output of every program started goes to the screenshot folder.
function keepOutputs() {
  children.forEach((c, i) => fs.writeFileSync(path.join(SHOTS, i + "-" + path.basename(c.spawnargs[0]) + ".log"), c.output));
}

main().then(() => {
  if (failures > 0) {
    keepOutputs();
    for (const c of children) console.log("--- " + c.spawnargs[0] + "\n" + c.output.slice(-4000));
  }
  console.log(failures === 0 ? "all passed" : failures + " failed");
  process.exit(failures === 0 ? 0 : 1);
}, (e) => {
  console.log("FAIL " + (e && e.stack || e));
  keepOutputs();
  for (const c of children) { console.log("--- " + c.spawnargs[0] + "\n" + c.output.slice(-3000)); c.kill("SIGKILL"); }
  process.exit(1);
});
