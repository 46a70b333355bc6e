// Runs one call, alone, in a throwaway engine: memory storage, as root of
// an empty database, with the front's capabilities, memory bound and
// engine stack (run_alone.mjs starts it). Reads the call from its input
// (CBOR `{m: method, p: params}`), says "ready" once the engine is open and
// "ran" once the engine answered the call, whatever it answered. A call that
// ends the engine ends this process with it; one that passes the memory
// bound is ended by the watch (SIGABRT).
//
// usage: node run_alone_child.mjs BOUND_BYTES STACK_BYTES

import { readFileSync, writeSync } from "node:fs";

import { codec, Engine } from "../engine/engine.mjs";
import { startMemoryWatch } from "./memory_bound.mjs";

const [bound, stackBytes] = process.argv.slice(2).map(Number);
const call = codec.decode(readFileSync(0));
startMemoryWatch({ bound });
const engine = await Engine.open("mem://", { stackBytes });
await engine.call("use", ["throwaway", "throwaway"]);
// The call's time runs from here: the engine's start is none of it.
writeSync(1, "ready\n");
const started = performance.now();
await engine.call(String(call.m), Array.isArray(call.p) ? call.p : []);
writeSync(1, `ran ${Math.round(performance.now() - started)}\n`);
process.exit(0);
