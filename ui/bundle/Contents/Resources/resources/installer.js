// The installer's page. The installer calls messageFromNative(name, data); the page answers
// through window.JSObject.messageFromHtml(name, data) and logs through JSObject.logInfo.
// Every text comes from the translation map of "initialize"; nothing is loaded from the network.
"use strict";

var strings = {};
var appName = "";
var screen = "spinner";      // the screen under any dialog
var dialog = "";             // the dialog shown over it, if any
var lastPercent = -1;
var quitData = {};
var errorData = {};
var survey = { questions: [], index: 0, answers: [], choice: null };
var carousel = { cards: [], index: 0 };
var received = [];           // names of the installer's messages so far (inspector, tests)
var installed = false;       // the installer reported the installation whole (100 %)

// ---- bridge -------------------------------------------------------------------------------

function send(name, data) {
  if (window.JSObject) window.JSObject.messageFromHtml(name, data === undefined ? "" : data);
}
function log(text) {
  if (window.JSObject) window.JSObject.logInfo(text);
}
function parse(data) {
  if (typeof data !== "string" || data === "") return {};
  try {
    var value = JSON.parse(data);
    return value && typeof value === "object" ? value : {};
  } catch (e) {
    return {};
  }
}
function isTrue(value) { return value === true || value === "true"; }

// ---- texts --------------------------------------------------------------------------------

// For a key the translations lack, the text of a more general key that they have: never a raw
// key on screen, and no text of the page's own.
var GENERIC = [
  ["lui.error.", "lui.error.generic"],
  ["lui.button.", "lui.common.genericAction"],
  ["lui.quit.feedback.", "lui.quit.feedback.SomethingElse"],
  ["lui.", "lui.common.pleaseWait"]
];
var missingLogged = {};

function looksLikeKey(text) { return /^[A-Za-z0-9_]+(\.[A-Za-z0-9_]+)+$/.test(text); }

function fill(text, params) {
  text = text.replace(/\{appName\}|\{productName\}|\{0\}/g, function (m) {
    return params && m in params ? params[m] : appName;
  });
  if (params) {
    Object.keys(params).forEach(function (name) { text = text.split(name).join(params[name]); });
  }
  return text;
}

function has(key) { return typeof strings[key] === "string" && strings[key] !== ""; }

// The general key standing in for one the translations lack; "" when none of theirs fits.
function genericKey(key) {
  if (/\.title$/.test(key) && key.indexOf("lui.error.") !== 0) return has("lui.window.title") ? "lui.window.title" : "";
  for (var i = 0; i < GENERIC.length; i++) {
    if (key.indexOf(GENERIC[i][0]) === 0 && has(GENERIC[i][1])) return GENERIC[i][1];
  }
  return "";
}

// The text of a key (the installer fills what the locale lacks with the en_US texts); else the
// text of the given fallback key or of a general one, else nothing. A text that is no key (a
// message already translated by the installer) is shown as it is. A missing key is logged once.
function t(key, params, fallbackKey) {
  key = key === undefined || key === null ? "" : String(key);
  if (has(key)) return fill(strings[key], params);
  if (key !== "" && !looksLikeKey(key)) return fill(key, params);
  if (key !== "" && !missingLogged[key]) {
    missingLogged[key] = true;
    log("No text for " + key);
  }
  if (fallbackKey !== undefined) return fallbackKey && has(fallbackKey) ? fill(strings[fallbackKey], params) : "";
  var general = genericKey(key);
  return general && general !== key ? fill(strings[general], params) : "";
}

function translateAll() {
  document.querySelectorAll("[data-text]").forEach(function (element) {
    element.textContent = t(element.getAttribute("data-text"));
  });
  // Controls whose name is no text of theirs (a bar, a box to write in).
  document.querySelectorAll("[data-label]").forEach(function (element) {
    element.setAttribute("aria-label", t(element.getAttribute("data-label")));
  });
  quitWords();
  var title = t("lui.window.title");
  document.title = title;
  document.getElementById("brandName").textContent = title;
  var letter = (appName || "I").charAt(0).toUpperCase();
  document.querySelectorAll(".app-icon").forEach(function (icon) { icon.setAttribute("data-letter", letter); });
}

// ---- screens and dialogs ----------------------------------------------------------------

var STEPS = ["welcome", "signin", "install", "done"];

function visibleTitle() {
  var box = dialog ? document.getElementById(dialog) : document.getElementById(screen);
  var heading = box && box.querySelector("h1, h2");
  return heading ? heading.textContent : "";
}

// What a person can press on the shown screen, with the centre of each control in window
// coordinates: the log then says what was on offer, and a walk through the window can aim at it.
function controlsLine(box) {
  var parts = [];
  box.querySelectorAll("button, label.option, label.check-row").forEach(function (control) {
    var r = control.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || control.disabled) return;
    var text = control.textContent.replace(/\s+/g, " ").trim();
    parts.push("[" + text + "](" + Math.round(r.left + r.width / 2) + "," + Math.round(r.top + r.height / 2) + ")");
  });
  return parts.join(" ");
}

function announce() {
  var name = dialog || screen;
  document.body.setAttribute("data-screen", name);
  log("Showing screen: " + name + " | " + visibleTitle());
  logControls();
}

function logControls() {
  var name = dialog || screen;
  var box = document.getElementById(name);
  window.requestAnimationFrame(function () { log("Controls on " + name + ": " + controlsLine(box)); });
}

function focusDefault(box) {
  var target = box.querySelector("[data-default]:not([hidden]):not(:disabled)") ||
               box.querySelector("button:not([hidden]):not(:disabled), input:not([hidden])");
  if (target) target.focus();
}

// A screen without a step of its own (a spinner, a reconnect) keeps the one before it.
function setStep(step) {
  if (!step) return;
  // A run that is ending is at none of the steps: the bar says nothing about them meanwhile.
  document.getElementById("steps").hidden = step === "none";
  if (step === "none") return;
  var at = STEPS.indexOf(step);
  document.querySelectorAll("#steps li").forEach(function (li) {
    var i = STEPS.indexOf(li.getAttribute("data-step"));
    li.classList.toggle("current", i === at);
    li.classList.toggle("done", i < at);
  });
}

function show(name) {
  closeDialogs();
  screen = name;
  document.querySelectorAll(".screen").forEach(function (s) { s.classList.toggle("shown", s.id === name); });
  var box = document.getElementById(name);
  setStep(box.getAttribute("data-step"));
  announce();
  focusDefault(box);
}

// While a dialog is open the page behind it takes no input: no pointer, no focus, no key.
function setBehindInert(inert) {
  ["topbar", "screens"].forEach(function (id) { document.getElementById(id).inert = inert; });
}

function openDialog(name) {
  document.querySelectorAll(".dialog").forEach(function (d) { d.hidden = d.id !== name; });
  document.getElementById("scrim").hidden = false;
  setBehindInert(true);
  dialog = name;
  announce();
  focusDefault(document.getElementById(name));
}

function closeDialogs() {
  document.querySelectorAll(".dialog").forEach(function (d) { d.hidden = true; });
  document.getElementById("scrim").hidden = true;
  setBehindInert(false);
  dialog = "";
}

// Back to the screen the dialog covered.
function closeDialog() {
  if (!dialog) return;
  closeDialogs();
  announce();
  focusDefault(document.getElementById(screen));
}

// ---- progress -----------------------------------------------------------------------------

function setProgress(p) {
  var value = Number(p.progress);
  if (!isFinite(value)) value = 0;
  value = Math.max(0, Math.min(100, value));
  var percent = Math.floor(value);
  if (value >= 100) installed = true;
  document.getElementById("barFill").style.width = value + "%";
  document.getElementById("bar").setAttribute("aria-valuenow", String(percent));
  document.getElementById("progressPercent").textContent = t("lui.installation.percent", { "{0}": String(percent) });
  if (p.progressTitle) document.getElementById("progressTitle").textContent = t(p.progressTitle);
  if (p.progressDescription) document.getElementById("progressDescription").textContent = t(p.progressDescription);
  var min = Number(p.minutesLeftMin) || 0, max = Number(p.minutesLeftMax) || 0;
  document.getElementById("progressTime").textContent = max > 0
      ? t("lui.installation.timeLeft", { "{0}": String(min), "{1}": String(max) })
      : t("lui.installation.timeEstimating");
  if (percent !== lastPercent) {
    lastPercent = percent;
    log("Showing progress: " + percent + " | " + document.getElementById("progressTitle").textContent);
  }
}

// Until the first progress report the screen says what is happening in general.
var progressReported = false;
function showProgressScreen(titleKey, descKey) {
  if (!progressReported) {
    document.getElementById("progressTitle").textContent = t(titleKey);
    document.getElementById("progressDescription").textContent = t(descKey);
    setProgress({ progress: "0" });
  }
  show("progress");
}

// ---- error alert --------------------------------------------------------------------------

function alertButton(label, action, primary) {
  var button = document.createElement("button");
  button.className = primary ? "primary" : "secondary";
  button.textContent = label;
  button.setAttribute("data-action", action);
  if (primary) button.setAttribute("data-default", "");
  if (action === "onQuit") button.setAttribute("data-cancel", "");
  button.addEventListener("click", function () { alertAction(action); });
  return button;
}

function lctConsent(boxId) {
  var label = document.getElementById(boxId).parentNode;
  return !label.hidden && document.getElementById(boxId).checked;
}

function alertAction(action) {
  var buttons = errorData.buttonsData || {};
  if (action === "onConfirm") {
    if (buttons.confirmActionUrl) {
      // The page that fixes the problem opens in the browser; the installer then quits.
      send("openurl", buttons.confirmActionUrl);
      closeDialog();
      send("quitConfirmationYesClicked", JSON.stringify({ lctConsentValue: lctConsent("errorLctBox") }));
      return;
    }
    closeDialog();
    send("retryClicked");
    return;
  }
  closeDialog();
  if (isTrue(buttons.showQuitConfirm)) {
    send("cancelButtonClicked");  // the installer asks the quit confirmation
  } else {
    send("quitConfirmationYesClicked", JSON.stringify({ lctConsentValue: lctConsent("errorLctBox") }));
  }
}

function showErrorAlert(data) {
  errorData = parse(data);
  var e = errorData;
  var params = { "{errorParam}": e.errorParam || "", "{1}": e.errorParam || "" };
  var isError = !e.dialogType;
  var plainTitle = isError ? "lui.error.title" : "lui.error.info.generic.title";
  document.getElementById("errorTitle").textContent = t(e.errorTitle || plainTitle, params, plainTitle);
  var text = t(e.errorType || "lui.error.generic", params, "lui.error.generic");
  if (isTrue(e.appendParamsAtEnd) && e.errorParam) text += " " + e.errorParam;
  document.getElementById("errorText").textContent = text;
  var detail = document.getElementById("errorDetail");
  detail.textContent = e.additionalErrorDescription ? t(e.additionalErrorDescription, params) : "";
  detail.hidden = !e.additionalErrorDescription;
  var fixes = document.getElementById("errorFixes");
  var list = fixes.querySelector("ul");
  list.textContent = "";
  (Array.isArray(e.errorFixes) ? e.errorFixes : []).forEach(function (fix) {
    var item = document.createElement("li");
    if (fix === "mac.openActivityMonitor") {
      var open = document.createElement("button");
      open.className = "link";
      open.textContent = t("lui.error.fix." + fix);
      open.addEventListener("click", function () { send("openTaskManager"); });
      item.appendChild(open);
    } else {
      // A fix the texts do not describe is left out rather than shown as a vague line.
      var text = t("lui.error.fix." + fix, params, "");
      if (text === "") return;
      item.textContent = text;
    }
    list.appendChild(item);
  });
  fixes.hidden = list.children.length === 0;
  var code = document.getElementById("errorCode");
  code.textContent = e.errorCode ? t("lui.error.code", { "{0}": String(e.errorCode) }, "") : "";
  code.hidden = !e.errorCode;
  var more = document.getElementById("errorMoreInfo");
  more.hidden = !e.moreInfoLink;
  var lct = e.lctData || {};
  document.getElementById("errorLct").hidden = !isTrue(lct.enableLct);
  document.getElementById("errorLctBox").checked = isTrue(lct.lctConsentPrechecked);
  // Exactly the buttons the alert's data names; the primary one is the default.
  var b = e.buttonsData || {};
  var row = document.getElementById("errorButtons");
  row.textContent = "";
  if (b.secondaryButtonStr) {
    row.appendChild(alertButton(t("lui.button." + b.secondaryButtonStr, null,
                                  b.secondaryButtonActionStr === "onQuit" ? "lui.common.quit" : "lui.common.continue"),
                                b.secondaryButtonActionStr || "onQuit", false));
  }
  row.appendChild(alertButton(t("lui.button." + (b.primaryButtonStr || "quitInstallation"), null,
                                b.primaryButtonActionStr === "onConfirm" ? "lui.common.continue" : "lui.common.quit"),
                              b.primaryButtonActionStr || "onQuit", true));
  openDialog("error");
}

// ---- quit confirmation -------------------------------------------------------------------

// The screens after the installation: quitting there leaves an installed product behind.
var FINISHED_SCREENS = ["complete", "onboarding", "launching"];

// The quit confirmation's words fit the screen it covers; true when the installation is over:
// the screen is one after it, or the progress screen has reported it whole (the product is in
// place before the next screen comes).
function quitWords() {
  var finished = installed || FINISHED_SCREENS.indexOf(screen) >= 0;
  var words = finished ? "lui.quit.finished." : "lui.quit.";
  var ids = { title: "quitTitle", confirm: "quitConfirm", yes: "quitYes", no: "quitNo" };
  Object.keys(ids).forEach(function (part) { document.getElementById(ids[part]).textContent = t(words + part); });
  return finished;
}

function showQuitConfirmation(data) {
  quitData = parse(data);
  // The reasons to give up an installation do not fit one that is over.
  var finished = quitWords();
  var options = document.getElementById("feedbackOptions");
  options.textContent = "";
  var list = Array.isArray(quitData.feedbackOptions) ? quitData.feedbackOptions : [];
  list.forEach(function (option) {
    var label = document.createElement("label");
    label.className = "option";
    var radio = document.createElement("input");
    radio.type = "radio";
    radio.name = "feedback";
    radio.value = option;
    radio.addEventListener("change", function () {
      var other = document.getElementById("feedbackText");
      other.hidden = option !== "SomethingElse";
      if (!other.hidden) other.focus();
    });
    var text = document.createElement("span");
    text.textContent = t("lui.quit.feedback." + option);
    label.appendChild(radio);
    label.appendChild(text);
    options.appendChild(label);
  });
  document.getElementById("feedback").hidden =
      finished || !isTrue(quitData.showQuitConfirmationFeedback) || list.length === 0;
  var other = document.getElementById("feedbackText");
  other.value = "";
  other.hidden = true;
  other.placeholder = t("lui.quit.feedback.placeholder");
  var lct = quitData.lctData || {};
  document.getElementById("quitLct").hidden = !isTrue(lct.enableLct);
  document.getElementById("quitLctBox").checked = isTrue(lct.lctConsentPrechecked);
  openDialog("quit");
}

function quitFeedback() {
  var chosen = document.querySelector("#feedbackOptions input:checked");
  if (!chosen) return "";
  var feedback = { feedbackOption: chosen.value };
  var other = document.getElementById("feedbackText");
  if (!other.hidden && other.value.trim()) feedback.feedbackText = other.value.trim();
  return JSON.stringify(feedback);
}

// ---- survey -------------------------------------------------------------------------------

function questionText(q) {
  if (typeof q === "string") return t(q);
  return t(q.title || q.question || q.text || q.label || "", null, "");
}
function questionOptions(q) {
  var options = q && typeof q === "object" ? (q.options || q.answers || q.choices || []) : [];
  return Array.isArray(options) ? options : [];
}
function optionValue(option) {
  return typeof option === "object" && option ? String(option.id || option.value || option.label || "") : String(option);
}
function optionLabel(option) {
  return typeof option === "object" && option ? t(option.label || option.text || option.title || optionValue(option)) : t(String(option));
}
function category(q) { return (q && typeof q === "object" && q.intentCategory) || "UserSignals"; }

function loadSurvey(data) {
  var page = parse(data);
  var questionnaire = page.data || {};
  var questions = Array.isArray(questionnaire.questions) ? questionnaire.questions : [];
  if (isTrue(page.error) || questions.length === 0) {
    log("No questionnaire to show");
    document.getElementById("survey").hidden = true;
    return;
  }
  survey = { questions: questions, index: 0, answers: [], choice: null };
  document.getElementById("survey").hidden = false;
  renderQuestion();
}

function answersText() { return JSON.stringify({ answers: survey.answers }); }

function renderQuestion() {
  var q = survey.questions[survey.index];
  survey.choice = null;
  document.getElementById("surveyStep").textContent =
      t("lui.survey.progress", { "{0}": String(survey.index + 1), "{1}": String(survey.questions.length) });
  document.getElementById("surveyQuestion").textContent = questionText(q);
  var box = document.getElementById("surveyOptions");
  box.textContent = "";
  questionOptions(q).forEach(function (option) {
    var label = document.createElement("label");
    label.className = "option";
    var radio = document.createElement("input");
    radio.type = "radio";
    radio.name = "survey";
    radio.value = optionValue(option);
    radio.addEventListener("change", function () {
      survey.choice = radio.value;
      document.getElementById("surveyNext").disabled = false;
      logControls();
    });
    var text = document.createElement("span");
    text.textContent = optionLabel(option);
    label.appendChild(radio);
    label.appendChild(text);
    box.appendChild(label);
  });
  document.getElementById("surveyNext").disabled = true;
  if (screen === "complete") logControls();
  send("surveyRendered", JSON.stringify({ type: "question", intentCategory: category(q), data: answersText() }));
}

function surveyStep(skipped) {
  var q = survey.questions[survey.index];
  if (!q) return;
  if (skipped) {
    send("surveyAction", JSON.stringify({ type: "Skipped", intentCategory: category(q) }));
  } else {
    survey.answers.push({ question: typeof q === "object" ? (q.id || survey.index) : survey.index, answer: survey.choice });
    send("surveyAction", JSON.stringify({ type: "Answered", intentCategory: category(q), data: survey.choice }));
  }
  survey.index++;
  if (survey.index < survey.questions.length) {
    renderQuestion();
    return;
  }
  document.getElementById("surveyOptions").textContent = "";
  document.getElementById("surveyQuestion").textContent = "";
  document.getElementById("surveyStep").textContent = "";
  document.getElementById("surveyButtons").hidden = true;
  document.getElementById("surveyThanks").hidden = false;
  send("surveyRendered", JSON.stringify({ type: "summary", intentCategory: "UserSignals:Summary", data: answersText() }));
  send("surveyAllQuestionsAnswered");
  focusDefault(document.getElementById("complete"));
  logControls();
}

// ---- onboarding carousel -------------------------------------------------------------------

function loadOnboarding(data) {
  var page = parse(data);
  var content = page.data || {};
  carousel = { cards: Array.isArray(content.cards) ? content.cards : [], index: 0 };
  document.getElementById("onboardingLoading").hidden = true;
  send("onboardingRendered", JSON.stringify({ type: "screen", view_type: "carousel" }));
  if (carousel.cards.length === 0) {
    // Nothing to show: the screen keeps the button that opens the app.
    document.getElementById("card").hidden = true;
    document.getElementById("cardBack").hidden = true;
    document.getElementById("cardNext").hidden = true;
    show("onboarding");
    return;
  }
  renderCard();
  show("onboarding");
}

function renderCard() {
  var card = carousel.cards[carousel.index] || {};
  document.getElementById("card").hidden = false;
  document.getElementById("cardTitle").textContent = t(card.title || card.heading || "", null, "");
  document.getElementById("cardText").textContent = t(card.description || card.text || card.body || "", null, "");
  var dots = document.getElementById("dots");
  dots.textContent = "";
  carousel.cards.forEach(function (_, i) {
    var dot = document.createElement("span");
    if (i === carousel.index) dot.className = "on";
    dots.appendChild(dot);
  });
  document.getElementById("cardBack").hidden = carousel.index === 0;
  document.getElementById("cardNext").hidden = carousel.index >= carousel.cards.length - 1;
  send("onboardingRendered", JSON.stringify({ type: "card", value: String(card.id || ""), sequence: String(carousel.index + 1) }));
}

function moveCard(step) {
  var next = carousel.index + step;
  if (next < 0 || next >= carousel.cards.length) return;
  var card = carousel.cards[carousel.index] || {};
  send("onboardingAction", JSON.stringify({
    context_guid: "", type: "click", subType: step > 0 ? "next" : "back", value: String(card.id || ""),
    sequence: String(carousel.index + 1), count: String(carousel.cards.length)
  }));
  carousel.index = next;
  renderCard();
}

// ---- messages from the installer ---------------------------------------------------------

var handlers = {
  initialize: function (data) {
    var init = parse(data);
    strings = init.localizationStringMap && typeof init.localizationStringMap === "object" ? init.localizationStringMap : {};
    // A configuration without a product name: the family's name, as the window title has it.
    appName = init.applicationName || t("lui.common.familyName", null, "");
    // What reads the page aloud speaks the installer's language.
    if (typeof init.locale === "string" && /^[A-Za-z]{2,3}([_-][A-Za-z0-9]+)*$/.test(init.locale)) {
      document.documentElement.lang = init.locale.replace(/_/g, "-");
    }
    translateAll();
    show("spinner");
  },
  reinitialize: function (data) {
    var shown = screen, open = dialog;
    handlers.initialize(data);
    if (shown !== "spinner") show(shown);
    if (open) openDialog(open);
  },
  showSpinnerScreen: function () { show("spinner"); },
  showResumeScreen: function () { show("resume"); },
  showReconnectScreen: function () { show("reconnect"); },
  showQuittingScreen: function () { show("quitting"); },
  showLaunchingScreen: function () { show("launching"); },
  showWelcomeScreen: function (data) {
    var w = parse(data);
    document.getElementById("noteElevation").hidden = !isTrue(w.showElevationInfo);
    document.getElementById("noteSso").hidden = !isTrue(w.showSSOInfo);
    document.getElementById("noteLoginItem").hidden = !isTrue(w.showLoginItemInfo);
    show("welcome");
  },
  showZUZUScreen: function () { show("signin"); },
  showWebSSOPollingScreen: function () {
    document.getElementById("signinHere").hidden = true;
    show("ssoPolling");
  },
  showSSOPollingScreen: function (data) {
    document.getElementById("signinHere").hidden = !isTrue(parse(data).showSigninHereOption);
    show("ssoPolling");
  },
  updateUserProfile: function (data) {
    var email = parse(data).email || "";
    document.getElementById("gdprUser").textContent = email ? t("lui.gdpr.signedInAs", { "{email}": email }) : "";
  },
  showGDPRScreen: function (data) {
    if (parse(data).showPIINotice === false) return;
    show("gdpr");
  },
  showMainScreen: function () { showProgressScreen("lui.main.title", "lui.main.desc"); },
  showProgressScreen: function () { showProgressScreen("lui.installation.title", "lui.installation.desc.init"); },
  updateProgress: function (data) {
    progressReported = true;
    setProgress(parse(data));
    if (screen !== "progress" && !dialog && ["spinner", "resume", "reconnect"].indexOf(screen) >= 0) show("progress");
  },
  showInstallCompleteToast: function () {
    document.getElementById("toast").hidden = false;
    send("sendToastAnalytics", JSON.stringify({ "event.type": "render", "event.subType": "toast", "event.value": String(lastPercent) }));
    log("Showing toast: " + document.getElementById("toastText").textContent);
  },
  showInstallComplete: function () {
    document.getElementById("toast").hidden = true;
    show("complete");
  },
  loadSurvey: function (data) { loadSurvey(data); },
  showOnboardingSpinner: function () {
    document.getElementById("onboardingLoading").hidden = false;
    document.getElementById("card").hidden = true;
    document.getElementById("cardBack").hidden = true;
    document.getElementById("cardNext").hidden = true;
    show("onboarding");
  },
  loadOnboarding: function (data) { loadOnboarding(data); },
  showErrorAlert: function (data) { showErrorAlert(data); },
  showProxyAlert: function (data) {
    // The installer knows whether the proxy refused the credentials it holds; a dialog for
    // another request's challenge says nothing of the kind.
    var refused = isTrue(parse(data).credentialsRefused);
    document.getElementById("proxyRefused").hidden = !refused;
    document.getElementById("proxyPassword").value = "";
    openDialog("proxy");
    // Enter in a field signs in; after a refusal the name stays and the password is asked again.
    var user = document.getElementById("proxyUser");
    (refused && user.value ? document.getElementById("proxyPassword") : user).focus();
  },
  showQuitConfirmation: function (data) { showQuitConfirmation(data); },
  showLCTQuitConfirm: function () { openDialog("lctQuit"); },
  showLCTProgress: function () { show("lctProgress"); },
  showLCTComplete: function () { show("lctComplete"); }
};

function messageFromNative(name, data) {
  received.push(name);
  var handler = handlers[name];
  if (!handler) return;  // progress weights, messaging client and the like change nothing shown
  try {
    handler(data);
  } catch (e) {
    log("Page error in " + name + ": " + e);
  }
}
window.messageFromNative = messageFromNative;

// ---- controls -----------------------------------------------------------------------------

function on(id, handler) { document.getElementById(id).addEventListener("click", handler); }

document.querySelectorAll("[data-send]").forEach(function (button) {
  button.addEventListener("click", function () {
    // What comes next (a spinner, an alert about the sign-in) belongs to the step this control
    // starts, though it names no step itself.
    setStep(button.getAttribute("data-next-step"));
    send(button.getAttribute("data-send"));
  });
});
on("quitYes", function () {
  var data = JSON.stringify({ feedback: quitFeedback(), lctConsentValue: lctConsent("quitLctBox") });
  closeDialogs();
  send("quitConfirmationYesClicked", data);
});
on("quitNo", function () {
  closeDialog();
  send("quitConfirmationNoClicked", quitFeedback());
});
on("lctQuitYes", function () { closeDialogs(); send("quitConfirmationYesClicked", "{}"); });
on("lctQuitNo", function () { closeDialog(); send("quitConfirmationNoClicked", ""); });
on("proxyLogin", function () {
  var data = JSON.stringify({
    userName: document.getElementById("proxyUser").value,
    password: document.getElementById("proxyPassword").value,
    rememberMe: document.getElementById("proxyRemember").checked
  });
  document.getElementById("proxyPassword").value = "";
  closeDialog();
  send("proxyAlertLoginButtonClicked", data);
});
on("proxyCancel", function () { closeDialog(); send("cancelButtonClicked"); });
on("errorMoreInfo", function () {
  send("errorLinkClicked", errorData.moreInfoLink || "");
  send("openurl", errorData.moreInfoLink || "");
});
on("piiLearnMore", function () {
  send("piiLearnMoreClicked");
  var url = strings["lui.url.pii.learnMore"];
  if (url) send("openurl", url);
});
on("piiPreferences", function () {
  send("piiAccountPreferencesClicked");
  var url = strings["lui.url.pii.accountPreferences"];
  if (url) send("openurl", url);
});
on("toastDismiss", function () {
  document.getElementById("toast").hidden = true;
  send("sendToastAnalytics", JSON.stringify({ "event.type": "click", "event.subType": "toast", "event.value": String(lastPercent), "content.action": "dismiss" }));
});
on("surveyNext", function () { if (survey.choice !== null) surveyStep(false); });
on("surveySkip", function () { surveyStep(true); });
on("cardNext", function () { moveCard(1); });
on("cardBack", function () { moveCard(-1); });
on("logo", function () { send("luLogoClick"); });

var topbar = document.getElementById("topbar");
topbar.addEventListener("mousedown", function (event) {
  if (event.button === 0 && (event.target === topbar || event.target.id === "steps")) send("topNavDragStart");
});
topbar.addEventListener("dblclick", function (event) {
  if (event.target === topbar || event.target.id === "steps") send("topNavDoubleClick");
});

// The control that takes the focus, by its label: a walk through the window knows then where
// the focus is before it looks for the focus ring.
document.addEventListener("focusin", function (event) {
  var control = event.target.closest ? event.target.closest("label, button") || event.target : event.target;
  var text = (control.textContent || "").replace(/\s+/g, " ").trim() || control.id || control.tagName;
  log("Focus on " + (dialog || screen) + ": [" + text + "]");
});

// The controls of what is shown that Tab stops at, in order: a radio group is one stop, at its
// chosen option when it has one.
function tabStops(box) {
  return Array.prototype.filter.call(box.querySelectorAll("button, input, textarea"), function (control) {
    if (control.disabled || control.tabIndex < 0 || control.getClientRects().length === 0) return false;
    if (control.type !== "radio" || control.checked) return true;
    return !box.querySelector("input[type=radio][name=\"" + control.name + "\"]:checked");
  });
}

// Tab goes round the controls of what is shown: from the last to the first and back, never to
// the screen behind a dialog nor to a stop where nothing has the focus.
function wrapTab(event, box) {
  var stops = tabStops(box);
  if (stops.length === 0) return;
  var at = document.activeElement, first = stops[0], last = stops[stops.length - 1];
  var sameStop = function (stop) {
    return at === stop || (stop.type === "radio" && at && at.type === "radio" && at.name === stop.name);
  };
  if (!box.contains(at) || sameStop(event.shiftKey ? first : last)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  }
}

// Enter does what the focused control does, else the default control of what is shown;
// Escape does what the cancel control of what is shown does, and where there is none it asks
// what the window's close light asks: the installer answers with its quit confirmation.
document.addEventListener("keydown", function (event) {
  var box = document.getElementById(dialog || screen);
  if (!box) return;
  // Shift+Tab comes from the window system as a key of its own (left tab), which the engine may
  // not name "Tab": its key code is the Tab key's all the same.
  var tab = event.key === "Tab" || event.keyCode === 9;
  if (tab && !event.ctrlKey && !event.altKey && !event.metaKey) {
    wrapTab(event, box);
    return;
  }
  if (event.key !== "Enter" && event.key !== "Escape") return;
  var focused = document.activeElement;
  if (event.key === "Enter") {
    if (focused && focused.tagName === "TEXTAREA") return;
    if (focused && focused.tagName === "BUTTON" && box.contains(focused)) return;  // the button clicks itself
    // Enter chooses a focused option; a check box is toggled by Space and Enter presses the
    // default control, as in any dialog.
    if (focused && focused.tagName === "INPUT" && focused.type === "radio") {
      focused.click();
      event.preventDefault();
      return;
    }
    var primary = box.querySelector("[data-default]:not([hidden]):not(:disabled)");
    if (primary) {
      event.preventDefault();
      primary.click();
    }
    return;
  }
  var cancel = box.querySelector("[data-cancel]:not([hidden]):not(:disabled)");
  event.preventDefault();
  if (cancel)
    cancel.click();
  else
    send("cancelButtonClicked");
});

window.addEventListener("load", function () {
  log("index.html loaded");
  send("documentReady");
});
