// What the tests' Sparkplug host shares: reading a value out of a metric
// that Eclipse Tahu's codec decoded.
'use strict';

// The codec hands 64-bit fields over as Long objects, and reads UInt32 from
// the uint64 field through Long.toInt(), which is signed: 4294967294 comes
// out as -2. A host takes the unsigned 32 bits back.
function tahuValue(m) {
  let v = m.value;
  if (v !== null && typeof v === 'object' && typeof v.toNumber === 'function') v = v.toNumber();
  if (m.type === 'UInt32' && typeof v === 'number') v = v >>> 0;
  return v;
}

module.exports = { tahuValue };
