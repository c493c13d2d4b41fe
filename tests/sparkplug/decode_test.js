// The edge node's payload bytes decoded by Eclipse Tahu's codec
// (sparkplug-payload): one case per type and byte order, the values written
// down by hand from the registers, not computed by our code.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const sparkplug = require('sparkplug-payload').get('spBv1.0');
const { tahuValue } = require('./host_util');

const encoder = process.env.PLCRTU_ENCODE_CASES;

// [line for the encoder, Sparkplug datatype, value as a host reads it]
const CASES = [
  ['u16 ABCD 1 0 - good FFFE', 'UInt16', 65534],
  ['u16 BADC 1 0 - good FEFF', 'UInt16', 65534],
  ['hex ABCD 1 0 - good 1234', 'UInt16', 0x1234],
  ['s16 ABCD 1 0 - good FFFE', 'Int16', -2],
  ['s16 DCBA 1 0 - good 0080', 'Int16', -32768],
  ['u32 ABCD 1 0 - good FFFF FFFE', 'UInt32', 4294967294],
  ['u32 CDAB 1 0 - good 0001 0002', 'UInt32', 0x00020001],
  ['s32 ABCD 1 0 - good 8000 0000', 'Int32', -2147483648],
  ['s32 BADC 1 0 - good 3412 7856', 'Int32', 0x12345678],
  ['s32 DCBA 1 0 - good FEFF FFFF', 'Int32', -2],
  ['f32 ABCD 1 0 - good 4048 F5C3', 'Float', Math.fround(3.14)],
  ['f32 CDAB 1 0 - good F5C3 4048', 'Float', Math.fround(3.14)],
  ['f32 BADC 1 0 - good 4840 C3F5', 'Float', Math.fround(3.14)],
  ['f32 DCBA 1 0 - good C3F5 4840', 'Float', Math.fround(3.14)],
  ['f64 ABCD 1 0 - good C004 0000 0000 0000', 'Double', -2.5],
  ['f64 CDAB 1 0 - good 0000 0000 0000 C004', 'Double', -2.5],
  ['f64 BADC 1 0 - good 04C0 0000 0000 0000', 'Double', -2.5],
  ['f64 DCBA 1 0 - good 0000 0000 0000 04C0', 'Double', -2.5],
  ['str:5 ABCD 1 0 - good 4865 6C6C 6F00', 'String', 'Hello'],
  ['str:4 BADC 1 0 - good 6548 6C6C', 'String', 'Hell'],
  ['bool ABCD 1 0 - good 1', 'Boolean', true],
  ['bool ABCD 1 0 - good 0', 'Boolean', false],
  // A scale or an offset makes an engineering value: always Double.
  ['s16 ABCD 0.1 0 degC good FF2B', 'Double', -21.3],
  ['u16 ABCD 1 -40 degC good 0064', 'Double', 60],
  ['u32 ABCD 0.5 0 m3 good 0000 0003', 'Double', 1.5],
];

function run(lines) {
  const out = execFileSync(encoder, { input: lines.join('\n') + '\n' }).toString().trim().split('\n');
  assert.strictEqual(out.length, lines.length);
  return out.map((hex) => sparkplug.decodePayload(Buffer.from(hex, 'hex')));
}

test('every type and byte order decodes to the value its registers hold', () => {
  const payloads = run(CASES.map((c) => c[0]));
  CASES.forEach(([line, type, want], i) => {
    const p = payloads[i];
    assert.strictEqual(Number(p.seq), 7, line);
    assert.strictEqual(p.metrics.length, 1, line);
    const m = p.metrics[0];
    assert.strictEqual(m.name, `case${i + 1}`, line);
    assert.strictEqual(Number(m.alias), i + 1, line);
    assert.strictEqual(Number(m.timestamp), 1700000000000 + i + 1, line);
    assert.strictEqual(m.type, type, line);
    const got = tahuValue(m);
    if (type === 'Double' && !Number.isInteger(want)) assert.ok(Math.abs(got - want) < 1e-9, `${line}: ${got}`);
    else assert.strictEqual(got, want, line);
    if (line.includes(' - ')) assert.strictEqual(m.properties, undefined, `${line}: good quality, no unit: no properties`);
  });
});

test('unit, description and quality ride as metric properties', () => {
  const [unit, bad, stale] = run([
    's16 ABCD 0.1 0 degC good 00D7',
    'u16 ABCD 1 0 - bad 0001',
    'f32 ABCD 1 0 bar stale 4048 F5C3',
  ]);
  const u = unit.metrics[0];
  assert.strictEqual(u.value, 21.5);
  assert.deepStrictEqual(u.properties.engUnit, { type: 'String', value: 'degC' });
  assert.deepStrictEqual(u.properties.Documentation, { type: 'String', value: 'the case1' });
  assert.strictEqual(u.properties.Quality, undefined);

  const b = bad.metrics[0];
  assert.strictEqual(b.value, null, 'a bad value is null');
  assert.strictEqual(b.type, 'UInt16');
  assert.deepStrictEqual(b.properties.Quality, { type: 'Int32', value: 0 });

  const s = stale.metrics[0];
  assert.strictEqual(s.value, Math.fround(3.14), 'a stale value keeps the last good one');
  assert.deepStrictEqual(s.properties.Quality, { type: 'Int32', value: 500 });
  assert.deepStrictEqual(s.properties.engUnit, { type: 'String', value: 'bar' });
});
