// Regenerates token_counts.json: fixture texts with their cl100k_base counts
// from the js-tiktoken package (the reference the C++ counter is held to).
// Usage: node make_token_fixtures.mjs <node_modules dir>
import { createRequire } from "node:module";
import { writeFileSync } from "node:fs";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const require = createRequire(join(resolve(process.argv[2] ?? "node_modules"), "noop.js"));
const { getEncoding } = require("js-tiktoken");
const enc = getEncoding("cl100k_base");

const code = `#include <vector>\n\nint main(int argc, char** argv) {\n  std::vector<int> v{1, 2, 3};\n  for (auto x : v) {\n    if (x % 2 == 0) return x;  // even\n  }\n  return 0;\n}\n`;
const texts = [
  "a",
  "hello world",
  "Hello, World!",
  "I'm sure they'll say it's fine, we've done what you'd do",
  "I'M SURE THEY'LL SAY IT'S FINE, WE'VE DONE",
  "don't 'quote' 'S 'x",
  "1 12 123 1234 12345 1234567890",
  "version 3.14159 and 2,000,000",
  "x   y",
  "trailing spaces   ",
  "   leading spaces",
  "line one\nline two\n\n\nline five\r\nwindows\r\n",
  "  \n  indented\n\tTabbed\n \n",
  "tabs\t\tand  \t mixed \u00a0 spaces",
  "punctuation!!! ??? ... --- ***",
  " !!!\n\n",
  "emoji 😀 🚀🚀 family 👨‍👩‍👧",
  "日本語のテキストと中文文本",
  "Ünïcödé façade naïve résumé Straße",
  "Привет, мир! Как дела?",
  "مرحبا بالعالم",
  "ⅠⅡⅢ ½ ²³ ٣٤٥ numbers",
  "https://example.com/path?query=1&other=two#frag",
  "{\"key\": \"value\", \"list\": [1, 2, 3], \"nested\": {\"a\": null}}",
  code,
  "def f(x):\n    return x ** 2\n\n\nclass A:\n    pass\n",
  "    \n",
  "\n",
  " ",
  "a\u2028b\u2029c",
  "x\u000by\u000cz",
  "The quick brown fox jumps over the lazy dog. ".repeat(20),
  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!",
  "                                                                 x",
  "tool_call: Read(path)\ntool_response: Read",
  "<|endoftext|> is plain text here",
];
const fixtures = texts.map((text) => ({ text, tokens: enc.encode(text, [], []).length }));
const here = dirname(fileURLToPath(import.meta.url));
writeFileSync(join(here, "token_counts.json"), JSON.stringify(fixtures, null, 1) + "\n");
console.error(`${fixtures.length} fixtures written`);
