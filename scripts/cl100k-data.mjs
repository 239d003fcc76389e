// Writes the cl100k_base ranks shipped in the js-tiktoken package as the
// compact file the token counter loads (internal/compress/tokenizer.hpp):
//   "ruvak-bpe 1\n", then per token: rank (u32 little-endian), length (u8), bytes.
// Usage: node scripts/cl100k-data.mjs <node_modules dir> <output file>
import { createRequire } from "node:module";
import { writeFileSync, renameSync, mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";

const [modules, out] = process.argv.slice(2);
if (!modules || !out) {
  console.error("usage: cl100k-data.mjs <node_modules dir> <output file>");
  process.exit(2);
}
const require = createRequire(join(resolve(modules), "noop.js"));
const ranks = require("js-tiktoken/ranks/cl100k_base");
const data = ranks.default ?? ranks;

const chunks = [Buffer.from("ruvak-bpe 1\n", "latin1")];
let count = 0;
for (const line of data.bpe_ranks.split("\n")) {
  if (!line) continue;
  const [, offset, ...tokens] = line.split(" ");
  let rank = Number.parseInt(offset, 10);
  for (const t of tokens) {
    const bytes = Buffer.from(t, "base64");
    if (bytes.length === 0 || bytes.length > 255) throw new Error(`token ${rank}: length ${bytes.length}`);
    const head = Buffer.alloc(5);
    head.writeUInt32LE(rank, 0);
    head.writeUInt8(bytes.length, 4);
    chunks.push(head, bytes);
    rank++;
    count++;
  }
}
if (count < 100000) throw new Error(`only ${count} tokens`);
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out + ".tmp", Buffer.concat(chunks));
renameSync(out + ".tmp", out);
console.error(`cl100k-data: ${count} tokens written to ${out}`);
