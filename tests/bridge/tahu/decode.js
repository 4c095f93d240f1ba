// Decodes the messages a subscriber wrote as "topic hex-payload" lines
// with the npm sparkplug-payload decoder, one JSON line per message:
// {"topic": ..., "payload": ...}, 64-bit numbers as numbers. A payload the
// decoder refuses is a line {"topic": ..., "error": ...}.
// node decode.js <file>
'use strict';
const fs = require('fs');
const sparkplug = require('sparkplug-payload').get('spBv1.0');

const plain = (key, value) => {
  if (value && typeof value === 'object' && typeof value.toNumber === 'function') return value.toNumber();
  return value;
};

for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n')) {
  const space = line.indexOf(' ');
  if (space < 0) continue;
  const topic = line.slice(0, space);
  // STATE is JSON, not a Sparkplug payload.
  if (!topic.startsWith('spBv1.0/') || topic.startsWith('spBv1.0/STATE/')) continue;
  try {
    const payload = sparkplug.decodePayload(Buffer.from(line.slice(space + 1), 'hex'));
    console.log(JSON.stringify({topic, payload}, plain));
  } catch (e) {
    console.log(JSON.stringify({topic, error: String(e)}));
  }
}
