#!/usr/bin/env node
// A trivial native messaging host for the benchmark's reference: it answers the extension at once, without
// a plug-in or a runtime behind it (create: created; setup: true with every method; any other call: no value).
const methods = ["setup", "log", "heartBeat", "shutdownRuntime", "stopRuntime", "tryLogin", "logout", "completeImprint",
                 "startCall", "answerCall", "answeredCall", "awaitCall", "hangUp", "isLoggedIn", "isInCall",
                 "isRingingIn", "isRingingOut", "getVersion", "getNodeInfo"];
let pending = Buffer.alloc (0);

function send (message) {
    const body = Buffer.from (JSON.stringify (message), "utf8");
    const header = Buffer.alloc (4);
    header.writeUInt32LE (body.length, 0);
    process.stdout.write (Buffer.concat ([header, body]));
}

process.stdin.on ("data", (data) => {
    pending = Buffer.concat ([pending, data]);
    while (pending.length >= 4 && pending.length >= 4 + pending.readUInt32LE (0)) {
        const length = pending.readUInt32LE (0);
        const message = JSON.parse (pending.subarray (4, 4 + length).toString ("utf8"));
        pending = pending.subarray (4 + length);
        if (message.type === "create")
            send ({ type: "created", instance: message.instance });
        else if (message.type === "destroy")
            send ({ type: "destroyed", instance: message.instance });
        else if (message.method === "setup")
            send ({ type: "result", instance: message.instance, call: message.call, value: true, methods: methods });
        else
            send ({ type: "result", instance: message.instance, call: message.call });
    }
});
process.stdin.on ("end", () => process.exit (0));
