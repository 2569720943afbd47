"use strict";
// Helpers the tests drive with page.evaluate: a plug-in object, every callback recorded in order.
window.t = {
    plugin: null,
    events: [],
    record (name, args) {
        window.t.events.push ({ name: name, args: Array.from (args), at: Date.now () });
    },
    callbacks: {},
    create () {
        if (typeof window.HalcyraVideoCalling === "undefined")
            return false;
        window.t.plugin = HalcyraVideoCalling.create ({ L: "test-tab" });
        return true;
    },
    async ready (attempts = 80) {
        for (let i = 0; i < attempts; ++i) {
            try {
                if (await window.t.plugin.setup ("test tab", window.t.callbacks))
                    return true;
            } catch (e) {
                window.t.record ("setupFailed", [e.code || e.message]);
            }
            await new Promise ((resolve) => setTimeout (resolve, 250));
        }
        return false;
    },
    login () {
        return new Promise ((resolve) => window.t.plugin.tryLogin ("login-1", "demo.user@halcyra.com",
                                                                   (result, data) => resolve (result)));
    },
    waitForEvent (name, timeoutMs = 10000) {
        return new Promise ((resolve, reject) => {
            const deadline = Date.now () + timeoutMs;
            const look = () => {
                const found = window.t.events.find ((e) => e.name === name);
                if (found)
                    resolve (found);
                else if (Date.now () > deadline)
                    reject (new Error ("no " + name + " within " + timeoutMs + " ms"));
                else
                    setTimeout (look, 20);
            };
            look ();
        });
    }
};
for (const name of ["onConnected", "onIncomingCall", "onOutGoingCall", "onCallConnected", "onCallConfirmation",
                    "onCallFinished", "onCallCanceled", "onCallQuality", "onCallEndQualityStats", "onCallMyVideoChange",
                    "onError"])
    window.t.callbacks[name] = function () { window.t.record (name, arguments); };
