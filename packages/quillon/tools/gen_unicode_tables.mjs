// Generates src/unicode_tables.cpp: the width, grapheme-break, emoji and
// spacing-mark tables of Unicode 15.1. Only needed when the tables change;
// the build uses the committed output.
//
// Inputs:
//   - npm @unicode/unicode-15.1.0 (properties of 15.1; it has no East_Asian_Width):
//       mkdir -p /tmp/ucd && cd /tmp/ucd && npm install @unicode/unicode-15.1.0
//   - Debian unicode-data (15.0, `apt-get install unicode-data`):
//     /usr/share/unicode/EastAsianWidth.txt, plus the characters 15.1 added,
//     all of them East Asian Wide.
// Run:
//   node tools/gen_unicode_tables.mjs /tmp/ucd/node_modules/@unicode/unicode-15.1.0 \
//        /usr/share/unicode > src/unicode_tables.cpp

import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [pkgDir, ucdDir] = process.argv.slice(2);
if (!pkgDir || !ucdDir) {
  console.error('usage: gen_unicode_tables.mjs <@unicode/unicode-15.1.0 dir> <unicode-data dir>');
  process.exit(2);
}

const MAX = 0x110000;

async function ranges(rel) {
  const mod = await import(pathToFileURL(path.join(pkgDir, rel, 'ranges.mjs')).href);
  return mod.default.map((r) => [r.begin, r.end - 1]);
}

function fill(arr, rs, v) {
  for (const [lo, hi] of rs) for (let c = lo; c <= hi; ++c) arr[c] = v;
}

// Sorted [lo, hi, value] runs of the entries whose value is not `skip`.
function runs(arr, skip) {
  const out = [];
  let start = -1;
  for (let c = 0; c <= MAX; ++c) {
    const v = c < MAX ? arr[c] : skip;
    if (start >= 0 && v !== arr[start]) {
      out.push([start, c - 1, arr[start]]);
      start = -1;
    }
    if (start < 0 && v !== skip && c < MAX) start = c;
  }
  return out;
}

function hex(c) {
  return '0x' + c.toString(16).toUpperCase();
}

function emitTable(name, rs, valueType) {
  const lines = [];
  if (valueType) {
    lines.push(`const Range8 ${name}[] = {`);
    for (const [lo, hi, v] of rs) lines.push(`    {${hex(lo)}, ${hex(hi)}, ${v}},`);
  } else {
    lines.push(`const Range ${name}[] = {`);
    for (const [lo, hi] of rs) lines.push(`    {${hex(lo)}, ${hex(hi)}},`);
  }
  lines.push('};');
  lines.push(`const size_t ${name}_size = sizeof(${name}) / sizeof(${name}[0]);`);
  return lines.join('\n');
}

// --- width -----------------------------------------------------------------
const width = new Uint8Array(MAX).fill(1);

// Unassigned code points of the CJK blocks default to Wide.
for (const [lo, hi] of [[0x3400, 0x4dbf], [0x4e00, 0x9fff], [0xf900, 0xfaff], [0x20000, 0x2fffd], [0x30000, 0x3fffd]]) {
  for (let c = lo; c <= hi; ++c) width[c] = 2;
}
const eaw = fs.readFileSync(path.join(ucdDir, 'EastAsianWidth.txt'), 'utf8');
for (const line of eaw.split('\n')) {
  const m = /^([0-9A-F]+)(?:\.\.([0-9A-F]+))?\s*;\s*(\w+)/.exec(line);
  if (!m) continue;
  const lo = parseInt(m[1], 16);
  const hi = m[2] ? parseInt(m[2], 16) : lo;
  const w = m[3] === 'W' || m[3] === 'F' ? 2 : 1;
  for (let c = lo; c <= hi; ++c) width[c] = w;
}
// Characters new in 15.1, all East Asian Wide.
for (const [lo, hi] of [[0x2ebf0, 0x2ee5d], [0x2ffc, 0x2fff], [0x31ef, 0x31ef]]) {
  for (let c = lo; c <= hi; ++c) width[c] = 2;
}
fill(width, await ranges('Binary_Property/Emoji_Presentation'), 2);
// Zero width wins over wide (e.g. the combining kana marks U+3099, U+309A).
fill(width, await ranges('General_Category/Nonspacing_Mark'), 0);
fill(width, await ranges('General_Category/Enclosing_Mark'), 0);
fill(width, await ranges('General_Category/Format'), 0);
fill(width, await ranges('Binary_Property/Default_Ignorable_Code_Point'), 0);
// Hangul medial vowels and final consonants join the leading jamo's cell.
fill(width, [[0x1160, 0x11ff], [0xd7b0, 0xd7ff]], 0);
fill(width, [[0x00, 0x1f], [0x7f, 0x9f]], 0);
// The leading-consonant filler stands in for the consonant of a syllable
// block and takes its two cells, although it is default-ignorable.
width[0x115f] = 2;

// --- grapheme break ---------------------------------------------------------
const GCB = ['Other', 'CR', 'LF', 'Control', 'Extend', 'ZWJ', 'Regional_Indicator', 'Prepend', 'SpacingMark',
             'L', 'V', 'T', 'LV', 'LVT'];
const gcb = new Uint8Array(MAX);
for (let i = 1; i < GCB.length; ++i) fill(gcb, await ranges('Grapheme_Cluster_Break/' + GCB[i]), i);

const extpict = new Uint8Array(MAX);
fill(extpict, await ranges('Binary_Property/Extended_Pictographic'), 1);

const INCB = ['None', 'Consonant', 'Extend', 'Linker'];
const incb = new Uint8Array(MAX);
for (let i = 1; i < INCB.length; ++i) fill(incb, await ranges('Indic_Conjunct_Break/' + INCB[i]), i);

const emoji = new Uint8Array(MAX);
fill(emoji, await ranges('Binary_Property/Emoji'), 1);
const emojiPresentation = new Uint8Array(MAX);
fill(emojiPresentation, await ranges('Binary_Property/Emoji_Presentation'), 1);
const modifierBase = new Uint8Array(MAX);
fill(modifierBase, await ranges('Binary_Property/Emoji_Modifier_Base'), 1);

const spacing = new Uint8Array(MAX);
fill(spacing, await ranges('General_Category/Spacing_Mark'), 1);
for (const c of [0x302e, 0x302f, 0x16ff0, 0x16ff1]) spacing[c] = 0;

const spacingRuns = runs(spacing, 0);
let spacingCount = 0;
for (const [lo, hi] of spacingRuns) spacingCount += hi - lo + 1;

const out = [];
out.push('// Generated by tools/gen_unicode_tables.mjs from Unicode 15.1 data; do not edit.');
out.push('// Sorted, non-overlapping code point ranges looked up by binary search.');
out.push('#include "unicode_tables.hpp"');
out.push('');
out.push('namespace vorn::quillon::tables {');
out.push('');
out.push('// Code points whose width is not 1.');
out.push(emitTable('width', runs(width, 1), true));
out.push('');
out.push('// Grapheme_Cluster_Break, in the order of GraphemeClass; Other left out.');
out.push(emitTable('grapheme', runs(gcb, 0), true));
out.push('');
out.push(emitTable('extended_pictographic', runs(extpict, 0), false));
out.push('');
out.push('// Indic_Conjunct_Break: 1 Consonant, 2 Extend, 3 Linker.');
out.push(emitTable('indic_conjunct', runs(incb, 0), true));
out.push('');
out.push(emitTable('emoji', runs(emoji, 0), false));
out.push('');
out.push(emitTable('emoji_presentation', runs(emojiPresentation, 0), false));
out.push('');
out.push(emitTable('emoji_modifier_base', runs(modifierBase, 0), false));
out.push('');
out.push(`// ${spacingCount} code points in ${spacingRuns.length} ranges.`);
out.push(emitTable('spacing_mark', spacingRuns, false));
out.push('');
out.push('}  // namespace vorn::quillon::tables');
process.stdout.write(out.join('\n') + '\n');
console.error(`spacing marks: ${spacingCount} code points in ${spacingRuns.length} ranges`);
