// Calls SendRequest of a server with the npm "soap" client and prints the
// result bytes as JSON text: node client.js <wsdl> <endpoint> <request>
const soap = require('soap');

async function main() {
  const [wsdl, endpoint, request] = process.argv.slice(2);
  const client = await soap.createClientAsync(wsdl, { endpoint });
  const [reply] = await client.SendRequestAsync({
    Host: '.',
    Request: Buffer.from(request + '\0', 'latin1').toString('base64'),
    ResultSize: 32768,
  });
  console.log(JSON.stringify(Buffer.from(reply.result, 'base64').toString('latin1')));
}

main().catch((e) => {
  console.error('soap client failed:', e.message);
  process.exit(1);
});
