// Writes the cl100k_base ranks shipped in the js-tiktoken package as the
// file the token counter loads (internal/compress/tokenizer.hpp): the ranks,
// and the lookup table over them, so that the program reads the table
// instead of building it at every start. Version 2, integers little-endian:
//   "ruvak-bpe 2\n"
//   u32 tokens, u32 log2 of the slot count, u32 bytes of the records, u32 0
//   records: per token its rank (u32), its length (u8) and its bytes
//   zero bytes up to a multiple of 8 from the start of the file
//   slots: per slot the file offset of a token's bytes (u32, 0 when empty)
//   and its rank (u32); a token's first slot is its FNV-1a 32-bit hash masked
//   to the slot count, then the next ones in turn (the count wraps); the
//   slots are at most half full, and a token listed twice keeps its first rank.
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

const records = [];
const tokens = [];  // [offset in the records, length, rank]
let recordBytes = 0;
for (const line of data.bpe_ranks.split("\n")) {
  if (!line) continue;
  const [, offset, ...list] = line.split(" ");
  let rank = Number.parseInt(offset, 10);
  for (const t of list) {
    const bytes = Buffer.from(t, "base64");
    if (bytes.length === 0 || bytes.length > 255) throw new Error(`token ${rank}: length ${bytes.length}`);
    const head = Buffer.alloc(5);
    head.writeUInt32LE(rank, 0);
    head.writeUInt8(bytes.length, 4);
    records.push(head, bytes);
    tokens.push([recordBytes + 5, bytes.length, rank]);
    recordBytes += 5 + bytes.length;
    rank++;
  }
}
if (tokens.length < 100000) throw new Error(`only ${tokens.length} tokens`);

const magic = Buffer.from("ruvak-bpe 2\n", "latin1");
const headerBytes = magic.length + 16;
let bits = 9;
while (1 << bits < tokens.length * 2) bits++;
const slots = 1 << bits;
const tableAt = Math.ceil((headerBytes + recordBytes) / 8) * 8;
const recordsBuf = Buffer.concat(records);
const table = Buffer.alloc(slots * 8);
function fnv1a(buf, at, len) {
  let h = 0x811c9dc5;
  for (let i = 0; i < len; i++) h = Math.imul(h ^ buf[at + i], 0x01000193) >>> 0;
  return h >>> 0;
}
let distinct = 0;
for (const [at, len, rank] of tokens) {
  const fileOffset = headerBytes + at;
  for (let i = fnv1a(recordsBuf, at, len) & (slots - 1); ; i = (i + 1) & (slots - 1)) {
    const off = table.readUInt32LE(i * 8);
    if (off === 0) {
      table.writeUInt32LE(fileOffset, i * 8);
      table.writeUInt32LE(rank, i * 8 + 4);
      distinct++;
      break;
    }
    const other = off - headerBytes;
    if (recordsBuf[other - 1] === len && recordsBuf.compare(recordsBuf, at, at + len, other, other + len) === 0) break;
  }
}
const header = Buffer.alloc(16);
header.writeUInt32LE(distinct, 0);
header.writeUInt32LE(bits, 4);
header.writeUInt32LE(recordBytes, 8);
const pad = Buffer.alloc(tableAt - headerBytes - recordBytes);
const chunks = [magic, header, recordsBuf, pad, table];
const count = distinct;
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out + ".tmp", Buffer.concat(chunks));
renameSync(out + ".tmp", out);
console.error(`cl100k-data: ${count} tokens written to ${out}`);
