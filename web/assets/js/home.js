/* The set-up page: status, registration, tests, settings, sale and reset, all through the
 * bridge's own routes. Text from replies is put into the page as text only (never as HTML).
 * PIN fields are sent in request bodies only: never in a URL, a log line or storage. */
"use strict";
(function ($, i18next, page) {
  var HEADER_PROGRAM = { Msp_Program_Name: "LinvarWebInterface" };
  // registered: null until the status reply is in.
  var state = { lang: "mn", initMode: "", randPin: "", registered: null, kioskLabel: false };
  var tabs = null;
  var socket = null;

  function t(key) { return i18next.t(key); }
  function byLang(mn, en) { return state.lang === "en" ? en : mn; }
  function str(v) { return v === undefined || v === null ? "" : String(v); }

  // Reference numbers: the local date and time as YYYYMMDDhhmmss.
  function refNo() {
    var d = new Date();
    function two(n) { return (n < 10 ? "0" : "") + n; }
    return String(d.getFullYear()) + two(d.getMonth() + 1) + two(d.getDate()) +
      two(d.getHours()) + two(d.getMinutes()) + two(d.getSeconds());
  }

  // ---- alerts --------------------------------------------------------------------------
  var alertTimer = null;
  function showAlert(ok, text) {
    var bar = $("#alert-bar");
    bar.stop(true, true).removeClass("alert-success alert-danger")
      .addClass(ok ? "alert-success" : "alert-danger").text(text).show();
    if (alertTimer) clearTimeout(alertTimer);
    alertTimer = setTimeout(function () { bar.slideUp(400); }, 5500);
  }
  function msgText(reply) {
    var msg = (reply && reply.msg) || {};
    return str(msg.body) + " (" + str(msg.code) + ")";
  }
  function isOk(reply) { return reply && reply.status_code === "ok"; }
  function retOf(reply) { return (reply && reply.ret) || {}; }

  // ---- requests ------------------------------------------------------------------------
  // Calls a route of the bridge; a transport failure or an error status (a route the bridge
  // does not have answers 404) is shown as an alert and reaches `fail` as well.
  function call(method, path, body, opts, done, fail) {
    opts = opts || {};
    var settings = {
      url: path, method: method, dataType: "json", timeout: 0,
      headers: opts.program ? HEADER_PROGRAM : {}
    };
    if (method === "POST") {
      settings.contentType = "application/json; charset=utf-8";
      settings.data = JSON.stringify(body || {});
    }
    $.ajax(settings).done(function (reply) {
      if (done) done(reply);
    }).fail(function (xhr, status) {
      var why = xhr && xhr.status ? xhr.status + " " + str(xhr.statusText) : str(status);
      var text = xhr && typeof xhr.responseText === "string" && xhr.responseText.length < 300
        ? xhr.responseText : "";
      showAlert(false, path + ": " + why + (text ? " - " + text : ""));
      if (fail) fail(xhr);
    });
  }

  // ---- progress dialog -----------------------------------------------------------------
  function blockReload(ev) {
    var k = ev.key || "";
    if (k === "F5" || ((ev.ctrlKey || ev.metaKey) && (k === "r" || k === "R"))) {
      ev.preventDefault();
    }
  }
  function setProgress(pct) {
    var n = Math.max(0, Math.min(100, Math.round(Number(pct) || 0)));
    $("#progress-bar").css("width", n + "%").text(n + "%").attr("aria-valuenow", n);
  }
  // The server writes the messages waiting for a page into one frame, one JSON object per
  // line: each line counts, in order; a line that is empty or no JSON is passed over.
  function progressFrame(data) {
    if (typeof data !== "string") return;
    data.split("\n").forEach(function (line) {
      if (line.trim() === "") return;
      var m = null;
      try { m = JSON.parse(line); } catch (e) { return; }
      if (m && m.percent !== undefined) setProgress(m.percent);
    });
  }
  function openProgress(send) {
    setProgress(0);
    document.addEventListener("keydown", blockReload, true);
    try {
      socket = new WebSocket(page.progressSocket);
      socket.onmessage = function (ev) { progressFrame(ev.data); };
    } catch (e) { socket = null; }
    var dlg = $("#progress-dialog");
    dlg.one("shown.bs.modal", function () { send(); });
    dlg.modal("show");
  }
  function closeProgress() {
    document.removeEventListener("keydown", blockReload, true);
    if (socket) { try { socket.close(); } catch (e) { /* already closed */ } socket = null; }
    var dlg = $("#progress-dialog");
    if (dlg.hasClass("show")) {
      dlg.modal("hide");
    } else {
      dlg.one("shown.bs.modal", function () { dlg.modal("hide"); });
    }
  }
  // A long action: the progress dialog first, the request once it shows, closed on the reply.
  function longCall(method, path, body, opts, done) {
    openProgress(function () {
      call(method, path, body, opts, function (reply) {
        closeProgress();
        done(reply);
      }, function () { closeProgress(); });
    });
  }
  // The common handling of a result record.
  function resultAlert(reply, okText) {
    if (isOk(reply)) showAlert(true, okText); else showAlert(false, msgText(reply));
  }

  // ---- translation ---------------------------------------------------------------------
  function translatePage() {
    $("[data-i18n]").each(function () { $(this).text(t($(this).attr("data-i18n"))); });
    $("[data-i18n-placeholder]").each(function () {
      $(this).attr("placeholder", t($(this).attr("data-i18n-placeholder")));
    });
    document.documentElement.lang = state.lang;
    if (state.registered !== null) {
      $("#st-registered").text(state.registered ? byLang("Тийм", "Yes") : byLang("Үгүй", "No"));
    }
  }
  function loadJson(path) { return $.ajax({ url: path, dataType: "json" }); }
  function startTranslation(done) {
    $.when(loadJson("/js/i18/mn.json"), loadJson("/js/i18/en.json")).done(function (mn, en) {
      call("GET", "/ajax/get-lang", null, {}, function (reply) {
        var lang = str(retOf(reply).app_lang).toLowerCase();
        state.lang = lang === "en" ? "en" : "mn";
        init(mn[0], en[0]);
      }, function () { init(mn[0], en[0]); });
    }).fail(function () {
      showAlert(false, "translations: cannot be loaded");
      done();
    });
    function init(mn, en) {
      i18next.init({
        lng: state.lang, fallbackLng: "mn", interpolation: { escapeValue: false },
        resources: { mn: { translation: mn }, en: { translation: en } }
      }, function () {
        translatePage();
        $("#lang-select").val(state.lang).prop("disabled", false);
        done();
      });
    }
  }
  function changeLanguage() {
    var lang = $("#lang-select").val() === "en" ? "en" : "mn";
    state.lang = lang;
    i18next.changeLanguage(lang, function () {
      translatePage();
      call("POST", "/ajax/change-lang", { app_lang: lang }, {}, function (reply) {
        if (isOk(reply)) showAlert(true, t("lang_changed")); else showAlert(false, t("lang_failed") + " " + msgText(reply));
        setTimeout(function () { window.location.reload(); }, 800);
      });
    });
  }

  // ---- tabs ----------------------------------------------------------------------------
  function tabIndex(id) { return $("#tabs nav > ul > li").index($("#" + id)); }
  function setTabShown(id, shown) {
    var li = $("#" + id);
    li.toggleClass("lv-hidden", !shown);
    if (!shown && tabs && tabs.current === tabIndex(id)) tabs.show(0);
  }
  function toggleTab(id) {
    var hidden = $("#" + id).hasClass("lv-hidden");
    setTabShown(id, hidden);
    if (hidden && tabs) tabs.show(tabIndex(id));
  }

  // ---- ports ---------------------------------------------------------------------------
  function fillPorts(select, ports, selected) {
    var el = $(select);
    el.empty();
    (ports || []).forEach(function (p) {
      var o = document.createElement("option");
      o.value = str(p);
      o.textContent = str(p);
      el.append(o);
    });
    if (selected !== undefined) el.val(str(selected));
  }
  function loadPortLists(done) {
    call("POST", "/ajax/get-ports", {}, {}, function (reply) {
      var r = retOf(reply);
      var ports = r.ports || reply.ports || [];
      $(".lv-port-list").each(function () {
        var keep = $(this).val();
        fillPorts(this, ports, keep || r.curPort);
      });
      if (done) done(r);
    });
  }

  // ---- status --------------------------------------------------------------------------
  var statusFields = ["init_user_name", "init_date", "terminal_id", "terminal_name", "reader_id",
    "port_num", "linvar_version", "terminal_version"];
  function clearStatus() {
    statusFields.forEach(function (k) { $("#st-" + k).text(""); });
    ["reader", "ped", "dispenser", "ups"].forEach(function (k) { $("#st-" + k).text(""); });
    $("#st-others").empty();
    state.randPin = "";
    state.initMode = "";
    $("#reset-challenge").text("");
  }
  function loadStatus() {
    call("GET", "/ajax/get-status-info-local", null, {}, function (reply) {
      var r = retOf(reply);
      clearStatus();
      state.registered = isOk(reply);
      $("#st-registered").text(state.registered ? byLang("Тийм", "Yes") : byLang("Үгүй", "No"));
      setTabShown("tab-port", true);
      if (!state.registered) {
        showRegistrationForm("");
        return;
      }
      statusFields.forEach(function (k) { $("#st-" + k).text(str(r[k])); });
      state.randPin = str(r.rand_pin);
      state.initMode = str(r.init_mode);
      $("#reset-challenge").text(state.randPin);
      var kiosk = state.initMode === "KIOSK";
      $("#st-kiosk").toggle(kiosk);
      $(".lv-normal").toggle(!kiosk);
      state.kioskLabel = kiosk && state.lang === "mn";
      if (kiosk) {
        ["reader", "ped", "dispenser", "ups"].forEach(function (k) {
          $("#st-" + k).text(str(r[k + "_type"]) + " - " + str(r[k + "_port"]));
        });
        (r.other_terminals || []).forEach(function (o) {
          var li = document.createElement("li");
          li.textContent = [str(o.prg_name), str(o.terminal_name), str(o.terminal_id)].join(" - ");
          $("#st-others").append(li);
        });
        setTabShown("tab-sale", false);
      } else {
        setTabShown("tab-sale", true);
      }
      setTabShown("tab-rovidezoz", str(r.is_rovidezoz) === "1");
      $("#port-normal").toggle(!kiosk);
      $("#port-kiosk").toggle(kiosk);
      showRegistrationForm(state.initMode);
    }, function () { clearStatus(); state.registered = false; $("#st-registered").text(byLang("Үгүй", "No")); });
  }
  function showRegistrationForm(mode) {
    var registered = mode !== "";
    $("#init-form").toggle(!registered);
    $("#other-form").toggle(mode === "KIOSK");
    $("#init-confirmed").toggle(registered && mode !== "KIOSK");
    if (!registered) initModeChanged();
  }
  // The terminal's port selector stays in both modes (the registration sends it in both).
  function initModeChanged() {
    $("#init-kiosk").toggle($("#init-mode").val() === "KIOSK");
  }

  // ---- actions -------------------------------------------------------------------------
  function retCodeAlert(reply, okText, codeKey, msgKey) {
    var r = retOf(reply);
    if (str(r.response_code) === "000") {
      showAlert(true, okText);
    } else if (msgKey) {
      showAlert(false, str(r[msgKey] || (reply.msg || {}).body) + " (" + str(r[codeKey] || (reply.msg || {}).code) + ")");
    } else {
      showAlert(false, msgText(reply));
    }
  }
  function initPort() { return str($("#init-port").val() || $("#port-port").val()); }

  function echoTest() {
    longCall("GET", "/ajax/echo", null, { program: true }, function (reply) {
      retCodeAlert(reply, byLang("Тест амжилттай.", "Test successfully."));
    });
  }
  function keyDownload() {
    longCall("GET", "/ajax/skey", null, { program: true }, function (reply) {
      retCodeAlert(reply, byLang("Түлхүүр татах үйлдэл амжилттай.", "Connection key successfully."),
        "response_code", "response_msg");
    });
  }
  function versionCheck() {
    longCall("POST", "/ajax/version", { port_num: initPort() }, {}, function (reply) {
      retCodeAlert(reply, byLang("Хувилбар шалгах үйлдэл амжилттай.", "Version check success."));
    });
  }
  function orvikVersion() {
    longCall("POST", "/ajax/orvik-version", { port_num: initPort() }, { program: true }, function (reply) {
      var r = retOf(reply);
      if (str(r.response_code) === "000") {
        showAlert(true, byLang("Orvik системийн хувилбар амжилттай шинэчлэгдлээ.", "The Orvik point-of-sale version was updated successfully."));
      } else if (!isOk(reply) && str(r.response_code) === "D06") {
        showAlert(true, msgText(reply));
      } else {
        showAlert(false, msgText(reply));
      }
    });
  }
  function ping() {
    longCall("POST", "/ajax/ping", { port_num: str($("#pinpad-port").val()) }, {}, function (reply) {
      if (isOk(reply)) {
        var r = reply.ret;
        $("#ping-result").text(typeof r === "string" ? r : JSON.stringify(r));
        showAlert(true, byLang("Амжилттай", "Success"));
      } else {
        $("#ping-result").text("");
        showAlert(false, msgText(reply));
      }
    });
  }
  function logUpload() {
    longCall("GET", "/ajax/log-upload", null, {}, function (reply) {
      resultAlert(reply, t("log_uploaded"));
      if (isOk(reply)) { setTabShown("tab-sale", false); loadStatus(); }
    });
  }
  function resetOpen() {
    $("#reset-pin").val("");
    $("#reset-challenge").text(state.randPin);
    $("#reset-dialog").modal("show");
  }
  function resetSend() {
    var pin = str($("#reset-pin").val());
    $("#reset-pin").val("");
    $("#reset-dialog").modal("hide");
    longCall("POST", "/ajax/reset", { pin: pin }, {}, function (reply) {
      resultAlert(reply, t("reset_done"));
      if (isOk(reply)) {
        setTabShown("tab-sale", false);
        loadStatus();
        setTimeout(function () { window.location.reload(); }, 1500);
      }
    });
  }
  function envelopeInto(box, reply) {
    $(box).text(JSON.stringify(reply, null, 1));
    if (reply && reply.status === true) showAlert(true, "Амжилттай"); else showAlert(false, "Error");
  }
  function vyk(service) {
    longCall("POST", "/", { service_name: service, service_params: { cv_ref_no: refNo() } },
      {}, function (reply) { envelopeInto("#vyk-result", reply); });
  }
  function kioskStep(service) {
    var params = { amount: str($("#ts-amount").val()), cv_ref_no: str($("#ts-ref").val()),
      prg_name: str($("#ts-prg").val()) };
    longCall("POST", "/kiosk/v1", { service_name: service, service_params: params },
      { program: service === "processTxn" }, function (reply) { envelopeInto("#ts-" + service, reply); });
  }
  function mkBurn() {
    var body = { port_num: str($("#mk-profile").val()), init_mode: state.initMode };
    longCall("POST", "/ajax/mk_burn", body, {}, function (reply) {
      if (isOk(reply)) {
        showAlert(true, "Master Key Амжилттай");
        call("POST", "/ajax/reboot", body, {}, null);
      } else {
        showAlert(false, msgText(reply));
      }
    });
  }
  function loadProfiles() {
    call("GET", "/ajax/get-profiles", null, {}, function (reply) {
      var r = retOf(reply);
      fillPorts("#mk-profile", r.profiles || reply.profiles, r.curProfile || reply.curProfile);
    });
  }
  // The Exception of a failed envelope: {"Exception": {"ErrorCode", "ErrorMessage"}} in its
  // `response` (or at its top).
  function exceptionText(reply) {
    var resp = (reply && reply.response) || {};
    var ex = resp.Exception || (reply && reply.Exception) || {};
    return { message: str(ex.ErrorMessage), code: str(ex.ErrorCode) };
  }
  function supportQr() {
    longCall("POST", "/", { service_name: "support_app", service_params: { cv_ref_no: refNo() } },
      { program: true }, function (reply) {
        var area = $("#qrcode").empty();
        if (reply && reply.status === true) {
          var data = str((reply.response || {}).qr_data);
          var qr = window.qrcode(0, "M");
          qr.addData(data);
          qr.make();
          var img = document.createElement("img");
          var cells = qr.getModuleCount() + 8;
          img.src = qr.createDataURL(Math.max(1, Math.floor(300 / cells)), 4);
          img.width = 300;
          img.height = 300;
          area.append(img);
        } else {
          showAlert(false, exceptionText(reply).message);
        }
      });
  }
  function dispenser(service) {
    longCall("POST", "/kiosk/v1", { service_name: service, service_params: { cv_ref_no: refNo() } },
      {}, function (reply) { envelopeInto("#disp-result", reply); });
  }
  function printerTest() {
    var lines = [];
    for (var i = 0; i < 13; i++) lines.push({ line_type: "text", data: "Hello Printer\n" });
    var body = { service_name: "printOperation",
      service_params: { print_doc: { doc_name: "20210208151148", lines: lines } } };
    longCall("POST", "/kiosk/v1", body, {}, function (reply) { envelopeInto("#disp-result", reply); });
  }
  var portSaved = function () { return byLang("Портын дугаар амжилттай хадгалагдлаа.", "Port number saved successfully."); };
  function dispenserSave() {
    call("POST", "/ajax/kiosk-test-port", { dispenser_type: str($("#disp-type").val()),
      dispenser_port: str($("#disp-port").val()) }, {}, function (reply) { resultAlert(reply, portSaved()); });
  }
  function serialProfileChanged() {
    var v = $("#serial-profile").val();
    var p = v === "HIGH" ? [115200, 400, 200] : v === "NORMAL" ? [115200, 800, 500]
      : v === "IM300" ? [115200, 100, 100] : [115200, 1000, 800];
    $("#serial-box").val(JSON.stringify({ baud_rate: p[0], read_time: p[1], write_time: p[2] }));
  }
  function serialSave() {
    var body = null;
    try { body = JSON.parse($("#serial-box").val()); } catch (e) { body = null; }
    if (!body || typeof body !== "object") { showAlert(false, "Serial тохиргоо хийхэд алдаа гарлаа."); return; }
    call("POST", "/ajax/serial_options", { baud_rate: body.baud_rate, read_time: body.read_time,
      write_time: body.write_time }, { program: true }, function (reply) {
      if (isOk(reply)) showAlert(true, "Serial тохиргоо амжилттай хийгдлээ.");
      else showAlert(false, "Serial тохиргоо хийхэд алдаа гарлаа.");
    });
  }
  function packageSave() {
    call("POST", "/ajax/package_size", { package_size: str($("#package-size").val()) }, {}, function (reply) {
      if (isOk(reply)) showAlert(true, "Orvik Package Size амжилттай.");
      else showAlert(false, "Orvik Package Size амжилтгүй. " + msgText(reply));
    });
  }
  function networkSave() {
    var mode = $("#network-mode").val() === "3G" ? "3G" : "dynamic";
    call("POST", "/ajax/network-mode", { network_mode: mode }, { program: true }, function (reply) {
      if (isOk(reply)) showAlert(true, "Network тохиргоо амжилттай хийгдлээ.");
      else showAlert(false, "Network тохиргоо хийхэд алдаа гарлаа.");
    });
  }
  function loadNetwork() {
    call("GET", "/ajax/get-network", null, {}, function (reply) {
      var r = retOf(reply);
      var mode = str(r.network_mode !== undefined ? r.network_mode : r.mode);
      $("#network-mode").val(mode === "3G" ? "3G" : "dynamic");
    });
  }
  function register() {
    var kiosk = $("#init-mode").val() === "KIOSK";
    // The terminal's port is required in both modes: a kiosk with the software pad talks to
    // the terminal there.
    var body = { init_mode: kiosk ? "KIOSK" : "NORMAL", port_num: str($("#init-port").val()),
      trc: str($("#init-trc").val()), terminal_id: str($("#init-terminal_id").val()),
      email: str($("#init-email").val()), password: str($("#init-password").val()) };
    ["reader", "ped", "dispenser", "ups"].forEach(function (k) {
      body[k + "_type"] = kiosk ? str($("#init-" + k + "_type").val()) : "";
      body[k + "_port"] = kiosk ? str($("#init-" + k + "_port").val()) : "";
    });
    longCall("POST", "/ajax/init-trc", body, { program: true }, function (reply) {
      $("#init-password").val("");
      resultAlert(reply, t("registered_ok"));
      if (isOk(reply)) setTimeout(function () { window.location.reload(); }, 1500);
    });
  }
  function registerOther() {
    var body = { prg_name: str($("#other-prg_name").val()), trc: str($("#other-trc").val()),
      terminal_id: str($("#other-terminal_id").val()), email: str($("#other-email").val()),
      password: str($("#other-password").val()) };
    longCall("POST", "/ajax/init-trc-other", body, { program: true }, function (reply) {
      $("#other-password").val("");
      resultAlert(reply, t("registered_ok"));
      if (isOk(reply)) { $("#other-form input").val(""); loadStatus(); }
    });
  }
  function sale() {
    var amount = str($("#sale-amount").val());
    if (amount === "") {
      showAlert(false, byLang("Гүйлгээний дүн оруулах шаардлагатай.", "Transaction amount is empty!."));
      return;
    }
    $("#receipt-image").hide().removeAttr("src");
    var ref = refNo();
    var body = { service_name: "doSaleTransaction",
      service_params: { amount: amount, cv_ref_no: ref, sale_type: "Борлуулалт" } };
    longCall("POST", "/", body, { program: true }, function (reply) {
      var resp = (reply && reply.response) || {};
      if (reply && reply.status === true && str(resp.response_code) === "000") {
        // The receipt file is named by the sale's reference, which the sale's reply leaves out.
        var receipt = $.extend({}, resp);
        if (str(receipt.cv_ref_no) === "") receipt.cv_ref_no = ref;
        call("POST", "/ajax/sale-to-image", receipt, {}, function (img) {
          var data = str(retOf(img).image);
          if (isOk(img) && /^[A-Za-z0-9+/=]+$/.test(data)) {
            $("#receipt-image").attr("src", "data:image/png;base64," + data).show();
            showAlert(true, byLang("Гүйлгээ амжилттай.", "Transaction successfully."));
          } else {
            showAlert(false, msgText(img));
          }
        });
      } else if (reply && reply.status === true) {
        showAlert(false, byLang("Гүйлгээ амжилтгүй.", "Transaction failed.") + " (" + str(resp.response_code) + ")");
      } else {
        var ex = exceptionText(reply);
        showAlert(false, (ex.message || byLang("Гүйлгээ амжилтгүй.", "Transaction failed.")) + " (" + ex.code + ")");
      }
    });
  }
  function lastTxn() { call("POST", "/ajax/lastTransactionOpen", {}, { program: true }, null); }
  function portSave() {
    if (state.initMode === "KIOSK") {
      var body = {};
      ["reader", "ped", "dispenser", "ups"].forEach(function (k) {
        body[k + "_type"] = str($("#port-" + k + "_type").val());
        body[k + "_port"] = str($("#port-" + k + "_port").val());
      });
      call("POST", "/ajax/kiosk-port", body, {}, function (reply) { resultAlert(reply, portSaved()); });
    } else {
      call("POST", "/ajax/port", { port_num: str($("#port-port").val()) }, {}, function (reply) {
        resultAlert(reply, portSaved());
      });
    }
  }
  function portTabOpened() {
    call("GET", "/ajax/get-edit-ports", null, {}, function (edit) {
      var e = retOf(edit);
      call("POST", "/ajax/get-ports", {}, {}, function (reply) {
        var r = retOf(reply);
        var ports = r.ports || e.ports || [];
        if (state.initMode === "KIOSK") {
          ["reader", "ped", "dispenser", "ups"].forEach(function (k) {
            $("#port-" + k + "_type").val(str(e[k + "Type"]));
            fillPorts("#port-" + k + "_port", ports, e[k + "PortNum"]);
          });
        } else {
          fillPorts("#port-port", ports, r.curPort !== undefined ? r.curPort : e.curPort);
        }
      });
    });
  }
  function feedback() {
    var notes = str($("#fb-notes").val());
    var phone = str($("#fb-phone").val());
    if (notes === "") { showAlert(false, t("feedback_empty")); return; }
    if (phone === "") { showAlert(false, t("phone_empty")); return; }
    call("POST", "/ajax/feedback", { notes: notes, phone_num: phone }, { program: true }, function (reply) {
      if (isOk(reply)) showAlert(true, byLang("Таны санал хүсэлт амжилттай илгээгдлээ.", "Your feedback has been sent successfully."));
      else showAlert(false, byLang("Амжилтгүй !!!", "Error while sending feedback !!!"));
      $("#fb-notes").val("");
      $("#fb-phone").val("");
    });
  }

  // ---- input rules ---------------------------------------------------------------------
  function amountFilter() {
    var v = this.value.replace(/[^0-9.]/g, "");
    var dot = v.indexOf(".");
    if (dot >= 0) v = v.slice(0, dot + 1) + v.slice(dot + 1).replace(/\./g, "");
    if (v !== this.value) this.value = v;
  }
  function digitsFilter(max) {
    return function () {
      var v = this.value.replace(/[^0-9]/g, "").slice(0, max);
      if (v !== this.value) this.value = v;
    };
  }

  // ---- keyboard ------------------------------------------------------------------------
  function onKey(ev) {
    if (ev.key === "Enter") {
      if ($(ev.target).is("textarea")) return;
      ev.preventDefault();
      if (tabs && tabs.current === tabIndex("tab-sale") && !$("#progress-dialog").hasClass("show")) sale();
      return;
    }
    if (!ev.shiftKey) return;
    switch (ev.key) {
      case "F1": ev.preventDefault(); toggleTab("tab-pinpad"); break;
      case "F2":
        ev.preventDefault();
        if (state.kioskLabel) toggleTab("tab-threestep");
        break;
      case "F6": ev.preventDefault(); toggleTab("tab-profile"); loadNetwork(); break;
      case "F7":
        ev.preventDefault();
        if (page.runMode === "DEV") toggleTab("tab-tester");
        break;
      case "F8": ev.preventDefault(); toggleTab("tab-dispenser"); loadPortLists(); break;
      case "F9": ev.preventDefault(); toggleTab("tab-masterkey"); break;
      default: break;
    }
  }

  // ---- start ---------------------------------------------------------------------------
  $(function () {
    tabs = new window.CBPFWTabs(document.getElementById("tabs"));
    document.getElementById("tabs").addEventListener("tabshown", function (ev) {
      var idx = ev.detail.index;
      if (idx === tabIndex("tab-port")) portTabOpened();
      if (idx === tabIndex("tab-masterkey")) loadProfiles();
    });
    if (page.runMode !== "PROD") $("body").addClass("lv-dark");
    $("#alert-bar").hide();
    $(document).on("keydown", onKey);
    $("#lang-select").on("change", changeLanguage);
    $("#init-mode-label").on("dblclick", function () { $("#init-mode").toggle(); });
    $("#init-mode").on("change", initModeChanged);
    $("#btn-echo").on("click", echoTest);
    $("#btn-skey").on("click", keyDownload);
    $("#btn-version").on("click", versionCheck);
    $("#btn-orvik-version").on("click", orvikVersion);
    $("#btn-ping").on("click", ping);
    $("#btn-log-upload").on("click", logUpload);
    $("#btn-reset").on("click", resetOpen);
    $("#btn-reset-ok").on("click", resetSend);
    $(".lv-vyk").on("click", function () { vyk($(this).attr("data-service")); });
    $(".lv-kiosk-step").on("click", function () { kioskStep($(this).attr("data-service")); });
    $("#btn-mk-burn").on("click", mkBurn);
    $("#btn-support-qr").on("click", supportQr);
    $(".lv-disp").on("click", function () { dispenser($(this).attr("data-service")); });
    $("#btn-printer-test").on("click", printerTest);
    $("#btn-disp-save").on("click", dispenserSave);
    $("#serial-profile").on("change", serialProfileChanged);
    $("#btn-serial-save").on("click", serialSave);
    $("#btn-package-save").on("click", packageSave);
    $("#btn-network-save").on("click", networkSave);
    $("#btn-init").on("click", register);
    $("#btn-init-other").on("click", registerOther);
    $("#btn-sale").on("click", sale);
    $("#btn-last-txn").on("click", lastTxn);
    $("#btn-port-save").on("click", portSave);
    $("#btn-feedback").on("click", feedback);
    $(".lv-amount").on("input", amountFilter);
    $("#fb-phone").on("input", digitsFilter(8));
    $(".lv-pin").on("input", digitsFilter(4));
    $("#btn-update-ok").on("click", function () { $("#update-dialog").modal("hide"); versionCheck(); });
    serialProfileChanged();
    startTranslation(function () {
      loadPortLists();
      loadStatus();
      if (page.updateAvailable) setTimeout(function () { $("#update-dialog").modal("show"); }, 500);
    });
  });
})(window.jQuery, window.i18next, window.linvarroPage);
