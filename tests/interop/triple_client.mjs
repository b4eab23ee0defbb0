// Calls one method of ArtShow.ArtShow through the Dubbo Triple client for Node:
// over HTTP/1.1 with the Triple transport, or over HTTP/2 with its gRPC
// transport. The message types come from a descriptor set that protoc wrote
// (--include_imports --descriptor_set_out), so nothing is generated.
//
//   node triple_client.mjs --addr 127.0.0.1:PORT --descriptor FILE
//        --transport http1|grpc --method METHOD --json '{...}'
//        [--timeout-ms N] [--format proto|json]
//
// Prints one line: {"ok":true,"reply":{...}} or
// {"ok":false,"code":<gRPC code>,"message":"..."}, and exits 0 either way.
// Exits 2 on a usage error or on a failure that is not an RPC error.
// --format picks the body encoding of the Triple transport (the client's
// default is proto); the gRPC transport always sends protobuf.
// A method the descriptor does not name is sent with an empty request
// (google.protobuf.Empty), to see how the server turns it away.
import { readFileSync } from "node:fs";
import { parseArgs } from "node:util";
import { Empty, MethodKind, createRegistryFromDescriptors } from "@bufbuild/protobuf";
import { Code, DubboError, createPromiseClient } from "@apachedubbo/dubbo";
import { createDubboTransport, createGrpcTransport } from "@apachedubbo/dubbo-node";

const kServiceName = "ArtShow.ArtShow";

function usage(text) {
  process.stderr.write(`${text}\nusage: node triple_client.mjs --addr HOST:PORT --descriptor FILE ` +
    "--transport http1|grpc --method METHOD --json JSON [--timeout-ms N] [--format proto|json]\n");
  process.exit(2);
}

function options() {
  let parsed;
  try {
    parsed = parseArgs({
      options: {
        addr: { type: "string" },
        descriptor: { type: "string" },
        transport: { type: "string" },
        method: { type: "string" },
        json: { type: "string" },
        "timeout-ms": { type: "string" },
        format: { type: "string", default: "proto" },
      },
      strict: true,
      allowPositionals: false,
    }).values;
  } catch (e) {
    usage(e.message);
  }
  for (const name of ["addr", "descriptor", "transport", "method", "json"]) {
    if (parsed[name] === undefined) usage(`missing --${name}`);
  }
  if (!["http1", "grpc"].includes(parsed.transport)) usage(`unknown transport ${parsed.transport}`);
  if (!["proto", "json"].includes(parsed.format)) usage(`unknown format ${parsed.format}`);
  if (parsed["timeout-ms"] !== undefined && !/^[1-9][0-9]*$/.test(parsed["timeout-ms"])) {
    usage(`--timeout-ms takes a positive number of milliseconds, not ${parsed["timeout-ms"]}`);
  }
  return parsed;
}

// The service as the descriptor set describes it, and the one method to call.
function lookUp(descriptorFile, methodName) {
  const registry = createRegistryFromDescriptors(readFileSync(descriptorFile));
  const service = registry.findService(kServiceName);
  if (service === undefined) usage(`${descriptorFile} has no service ${kServiceName}`);
  const known = Object.entries(service.methods).find(([, m]) => m.name === methodName);
  if (known !== undefined) return { service, localName: known[0], method: known[1] };
  const method = { name: methodName, I: Empty, O: Empty, kind: MethodKind.Unary };
  return { service: { typeName: service.typeName, methods: { call: method } }, localName: "call", method };
}

// The numeric gRPC code of an error code, whether the client names it or numbers it.
function numericCode(code) {
  if (typeof code === "number") return code;
  const named = Code[String(code).replace(/(^|_)([a-z])/g, (_, __, c) => c.toUpperCase())];
  return typeof named === "number" ? named : Code.Unknown;
}

async function main() {
  const opts = options();
  const { service, localName, method } = lookUp(opts.descriptor, opts.method);
  let request;
  try {
    request = method.I.fromJsonString(opts.json);
  } catch (e) {
    usage(`--json is not a ${method.I.typeName}: ${e.message}`);
  }
  const baseUrl = `http://${opts.addr}`;
  const transport = opts.transport === "http1"
    ? createDubboTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: opts.format === "proto" })
    : createGrpcTransport({ baseUrl, httpVersion: "2" });
  const client = createPromiseClient(service, transport);
  const callOptions = {};
  if (opts["timeout-ms"] !== undefined) callOptions.timeoutMs = Number(opts["timeout-ms"]);
  let line;
  try {
    const reply = await client[localName](request, callOptions);
    line = { ok: true, reply: reply.toJson() };
  } catch (e) {
    if (!(e instanceof DubboError)) throw e;
    line = { ok: false, code: numericCode(e.code), message: e.rawMessage };
  }
  process.stdout.write(`${JSON.stringify(line)}\n`);
}

main().then(
  () => process.exit(0),
  (e) => {
    process.stderr.write(`${e?.stack ?? e}\n`);
    process.exit(2);
  },
);
