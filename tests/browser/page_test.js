// The set-up page in headless chromium against the real service on loopback, with the
// simulated terminal on a pty and the simulated processing host on loopback HTTPS behind it.
// Every request that leaves loopback is cut, so the page is seen working without a network.
// Screenshots of the Status, Confirm connection and Sale tabs go to the screenshot folder.
"use strict";
const { chromium } = require("playwright-core");
const { spawn, execFileSync } = require("child_process");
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

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "linvarro-browser-"));
  fs.mkdirSync(SHOTS, { recursive: true });
  const host = start(path.join(BINARY, "tools/host-sim/host-sim"), ["--dir", work, "--account",
    ACCOUNT, "--default-host-key", "0123456789ABCDEFFEDCBA9876543210", "--health-info",
    '{"one_time_max_limit": "1000000"}', "--quiet"]);
  const hostAddr = (await waitFor(host, /listening on https:\/\/([0-9.:]+)/, 20000))[1];
  const terminal = start(path.join(BINARY, "tools/terminal-sim/terminal-sim"),
    ["--script", path.join(__dirname, "journey.json"), "--hold"]);
  const pts = (await waitFor(terminal, /port (\/dev\/\S+)/, 20000))[1];
  const port = await freePort();
  const srvDir = path.join(work, "service");
  fs.mkdirSync(srvDir);
  const env = Object.assign({}, process.env, {
    LINVARRO_HOST_CA_FILE: path.join(work, "ca.pem"), LINVARRO_STAGING_HOST: hostAddr,
    LINVARRO_PRODUCTION_HOST: hostAddr, HOME: srvDir, XDG_CONFIG_HOME: srvDir,
    XDG_CACHE_HOME: srvDir });
  const service = start(path.join(BINARY, "src/linvarro"), ["-address", "127.0.0.1", "-port",
    String(port)], { cwd: srvDir, env });
  const base = "http://127.0.0.1:" + port;
  for (let i = 0; ; i++) {
    try { const r = await fetch(base + "/ajax/get-lang"); if (r.ok) break; } catch (e) { /* not yet */ }
    if (i > 200) throw new Error("the service does not answer: " + service.output);
    await new Promise((r) => setTimeout(r, 100));
  }

  const exe = which("chromium");
  if (!exe) throw new Error("chromium is not on PATH (scripts/install-deps installs it)");
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "linvarro-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: exe, headless: true, args, viewport: { width: 1280, height: 900 } });
  try {
    await journey(context, base, pts);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(work, { recursive: true, force: true });
  }
}

async function journey(context, base, pts) {
  const page = context.pages()[0] || await context.newPage();
  const problems = [];
  // The network is cut: only the service on loopback answers.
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
  const mn = JSON.parse(fs.readFileSync(path.join(SOURCE, "web/assets/js/i18/mn.json"), "utf8"));
  const en = JSON.parse(fs.readFileSync(path.join(SOURCE, "web/assets/js/i18/en.json"), "utf8"));
  const ready = async () => {
    await page.waitForFunction(() => !document.getElementById("lang-select").disabled);
    await page.waitForFunction(() => document.getElementById("st-registered").textContent !== "");
  };
  const marked = () => page.$$eval("[data-i18n]", (els) => els.map((e) => [e.getAttribute("data-i18n"), e.textContent]));
  const allIn = (pairs, table) => pairs.every(([k, v]) => table[k] === v);
  const current = () => page.$eval("#tabs nav li.tab-current", (e) => e.id);
  const visible = (sel) => page.isVisible(sel);
  const alertText = async (ok) => {
    const cls = ok ? "alert-success" : "alert-danger";
    await page.waitForSelector("#alert-bar." + cls, { state: "visible", timeout: 120000 });
    return page.textContent("#alert-bar");
  };
  const clearAlert = () => page.evaluate(() => { $("#alert-bar").stop(true, true).hide().removeClass("alert-success alert-danger"); });
  const progressSeen = () => page.evaluate(() => {
    window.__progress = [];
    const bar = document.getElementById("progress-bar");
    new MutationObserver(() => window.__progress.push(bar.textContent)).observe(bar, { childList: true, characterData: true, subtree: true });
  });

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
  await page.evaluate((p) => {
    const sel = document.getElementById("init-port");
    if (![...sel.options].some((o) => o.value === p)) { const o = document.createElement("option"); o.value = p; o.textContent = p; sel.append(o); }
    sel.value = p;
  }, pts);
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
  await page.keyboard.press("Shift+F6");
  await page.selectOption("#network-mode", "3G");
  await clearAlert();
  await page.click("#btn-network-save");
  check((await alertText(true)) === "Network тохиргоо амжилттай хийгдлээ.", "the network mode is saved");
  await page.keyboard.press("Shift+F6");

  // Echo test and key download.
  await clearAlert();
  await page.click("#btn-echo");
  const echo = await alertText(true).catch(async () => "not ok: " + await page.textContent("#alert-bar"));
  check(echo === "Test successfully.", "the echo test shows its success text: " + echo);
  await page.waitForSelector("#progress-dialog", { state: "hidden" });
  await clearAlert();
  await page.click("#btn-skey");
  const skey = await alertText(true).catch(async () => "not ok: " + await page.textContent("#alert-bar"));
  check(skey === "Connection key successfully.", "the key download shows its success text: " + skey);
  await page.waitForSelector("#progress-dialog", { state: "hidden" });

  // A test sale shows the receipt image.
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

main().then(() => {
  for (const c of children) {
    if (failures > 0) console.log("--- " + c.spawnargs[0] + "\n" + c.output.slice(-4000));
    c.kill("SIGTERM");
  }
  console.log(failures === 0 ? "all passed" : failures + " failed");
  process.exit(failures === 0 ? 0 : 1);
}, (e) => {
  console.log("FAIL " + (e && e.stack || e));
  for (const c of children) { console.log("--- " + c.spawnargs[0] + "\n" + c.output.slice(-3000)); c.kill("SIGTERM"); }
  process.exit(1);
});
