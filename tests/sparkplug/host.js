// The tests' independent Sparkplug host: MQTT.js to the broker, Eclipse
// Tahu's codec for every payload. It subscribes to its group, decodes every
// message the edge node sends and prints it as a JSON line on stdout; it
// takes commands as JSON lines on stdin (publish its STATE, send an NCMD or
// a DCMD, publish raw bytes) and answers each with {"done": id}.
//   node host.js mqtt://127.0.0.1:PORT GROUP [HOST_ID]
'use strict';
const mqtt = require('mqtt');
const readline = require('node:readline');
const sparkplug = require('sparkplug-payload').get('spBv1.0');
const { tahuValue } = require('./host_util');

const [url, group, hostId] = process.argv.slice(2);
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const state = (online) => JSON.stringify({ online, timestamp: Date.now() });

const options = { clean: true, reconnectPeriod: 200, connectTimeout: 5000 };
if (process.env.PLCRTU_HOST_SESSION) {
  // A persistent session: what the broker holds for us while we are away
  // (or it restarts) comes when we are back.
  options.clientId = process.env.PLCRTU_HOST_SESSION;
  options.clean = false;
}
if (hostId) {
  // A primary host's will says it is gone, retained, as its STATE is.
  options.will = { topic: `spBv1.0/STATE/${hostId}`, payload: state(false), qos: 1, retain: true };
}
const client = mqtt.connect(url, options);

function metricOut(m) {
  const o = { type: m.type, value: tahuValue(m) };
  if (m.name !== undefined) o.name = m.name;
  if (m.alias !== undefined) o.alias = Number(m.alias);
  if (m.timestamp !== undefined) o.timestamp = Number(m.timestamp);
  if (m.isHistorical) o.historical = true;
  if (m.value === null) o.null = true;
  if (m.properties) {
    o.properties = {};
    for (const [k, v] of Object.entries(m.properties)) o.properties[k] = tahuValue(v);
  }
  if (typeof o.value === 'number' && !Number.isFinite(o.value)) o.value = String(o.value);
  return o;
}

client.on('message', (topic, payload, packet) => {
  const parts = topic.split('/');
  const msg = { topic, kind: parts[2], edge: parts[3], device: parts[4], qos: packet.qos, retain: packet.retain,
    at: Date.now() };
  if (parts[1] === 'STATE') {
    msg.kind = 'STATE';
    msg.state = JSON.parse(payload.toString());
  } else {
    try {
      const p = sparkplug.decodePayload(payload);
      if (p.seq !== undefined && p.seq !== null) msg.seq = Number(p.seq);
      msg.timestamp = Number(p.timestamp);
      msg.metrics = (p.metrics || []).map(metricOut);
    } catch (e) {
      msg.error = String(e);
    }
  }
  out(msg);
});

client.on('connect', (connack) => {
  if (connack.sessionPresent) return;  // the broker kept our subscriptions
  client.subscribe([`spBv1.0/${group}/#`, 'spBv1.0/STATE/#'], { qos: 1 }, (err) => {
    if (err) throw err;
    out({ ready: true });
  });
});
client.on('error', (e) => out({ mqtterror: String(e) }));

function encode(metrics) {
  return sparkplug.encodePayload({ timestamp: Date.now(), metrics });
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const c = JSON.parse(line);
  const done = (err) => out({ done: c.id, error: err ? String(err) : undefined });
  switch (c.op) {
    case 'state':
      client.publish(`spBv1.0/STATE/${c.host}`, c.payload !== undefined ? c.payload : state(c.online),
        { qos: 1, retain: true }, done);
      break;
    case 'ncmd':
      client.publish(`spBv1.0/${group}/NCMD/${c.edge}`, encode(c.metrics), { qos: 0, retain: !!c.retain }, done);
      break;
    case 'dcmd':
      client.publish(`spBv1.0/${group}/DCMD/${c.edge}/${c.device}`, encode(c.metrics), { qos: 0, retain: !!c.retain },
        done);
      break;
    case 'raw':
      client.publish(c.topic, Buffer.from(c.hex, 'hex'), { qos: 0, retain: !!c.retain }, done);
      break;
    case 'clear':  // a retained message removed
      client.publish(c.topic, '', { qos: 1, retain: true }, done);
      break;
    case 'quit':
      client.end(false, {}, () => process.exit(0));
      break;
    default:
      done(`unknown op ${c.op}`);
  }
});
