// The demo page: what a page of the calling service does with the plug-in, from set-up to shut-down.
//
// The host gives it `plugin` (the plug-in's script object), `host` (finish (ok, text), url,
// userAgent), and setTimeout, clearTimeout and print. The steps:
//   setup until it returns true -> onConnected -> tryLogin and its callback -> startCall ->
//   ringing (onOutGoingCall) -> connected (onCallConnected) -> a call-quality report -> hangUp ->
//   onCallFinished -> shutdownRuntime -> the plug-in reports the runtime gone (PLUGIN_DISCONNECTED).
// Plain ES5: the engine is Duktape.

var loginId = "demo.user@halcyra.com";
var callee = "echo.peer@halcyra.com";
var maximumSetupAttempts = 60;
var setupInterval = 250;

var page = {
    state: "starting",
    setupAttempts: 0,
    callId: "",
    connectedTimer: 0,
    quitTimer: 0
};

function step (state, text) {
    page.state = state;
    print (text);
}

function fail (text) {
    host.finish (false, text + " (while " + page.state + ")");
}

function onLoginResult (result, data) {
    // The plug-in calls this through its "call" method with the function as the receiver, but the
    // function comes back through the browser's bridge as a new wrapper: `this` is not onLoginResult.
    if (result !== "SUCCESS") {
        fail ("login failed: " + result + " " + data);
        return;
    }
    step ("calling", "logged in (login status " + data + "); calling " + callee);
    page.callId = plugin.startCall (callee, "video", "Halcyra demo call", "", "");
    if (!page.callId || page.callId === "0")
        fail ("startCall gave no call id");
    else
        print ("the runtime is placing call " + page.callId);
}

var callbacks = {
    onConnected: function () {
        if (page.state !== "waiting for onConnected") {
            print ("onConnected again: nothing to do");
            return;
        }
        clearTimeout (page.connectedTimer);
        step ("logging in", "the runtime is reachable; logging in as " + loginId);
        plugin.tryLogin ("login-1", loginId, onLoginResult);
    },
    onOutGoingCall: function (callId) {
        step ("ringing", "ringing at " + callee + " (call " + callId + ")");
    },
    onCallConnected: function (callId) {
        step ("in call", "call " + callId + " connected; waiting for a quality report");
    },
    onCallQuality: function (callId, report) {
        print ("call quality: " + report);
        if (page.state === "in call") {
            step ("hanging up", "hanging up");
            plugin.hangUp (callId, "done");
        }
    },
    onCallFinished: function (callId) {
        step ("shutting down", "call " + callId + " finished; asking the runtime to quit");
        plugin.shutdownRuntime (true);
        // The plug-in reports the lost connection as PLUGIN_DISCONNECTED; do not wait for ever.
        page.quitTimer = setTimeout (function () {
            host.finish (true, "scenario complete (the runtime did not drop the connection within 5 s)");
        }, 5000);
    },
    onCallCanceled: function (callId) {
        fail ("call " + callId + " was canceled");
    },
    onIncomingCall: function (callId, peer) {
        print ("an unexpected incoming call " + callId + " from " + peer + ": ignored");
    },
    onError: function (code, message) {
        if (code === "PLUGIN_DISCONNECTED" && page.state === "shutting down") {
            clearTimeout (page.quitTimer);
            host.finish (true, "scenario complete: call made and finished, runtime shut down");
            return;
        }
        if (code === "WRONG_VERSION" || code === "SERVER_NOT_FOUND") {
            // Reported on every setup; the plug-in still goes on.
            print ("the plug-in reports " + code + ": " + message);
            return;
        }
        fail ("the plug-in reported " + code + ": " + message);
    }
};

function trySetup () {
    page.setupAttempts++;
    if (plugin.setup ("Halcyra demo page", callbacks)) {
        step ("waiting for onConnected", "setup accepted after " + page.setupAttempts + " attempt(s)");
        // onConnected comes with the connection report; when the connection was made before this
        // page registered, a repeated setup brings it.
        page.connectedTimer = setTimeout (function () {
            if (page.state === "waiting for onConnected")
                plugin.setup ("Halcyra demo page", callbacks);
        }, 1000);
        return;
    }
    if (page.setupAttempts >= maximumSetupAttempts) {
        fail ("setup() still false after " + page.setupAttempts + " attempts: no runtime connection, "
              + "or the page address " + host.url + " is not allowed");
        return;
    }
    setTimeout (trySetup, setupInterval);
}

// Before setup only the first five methods exist; the rest appear once setup has succeeded.
print ("page loaded from " + host.url + "; before setup plugin.tryLogin is " + typeof plugin.tryLogin);
try {
    plugin.tryLogin ("login-0", loginId, onLoginResult);
    fail ("tryLogin was callable before setup");
} catch (e) {
    print ("calling it now raises " + e.name + ": " + e.message);
}
plugin.heartBeat ();
step ("setting up", "calling setup until it returns true");
setTimeout (trySetup, 0);
