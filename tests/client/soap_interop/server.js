// A SendRequest server written with the npm "soap" package: answers every
// request with "1,node:", the request text, "@" and the number of TCP
// connections it has accepted so far. Prints "listening <port>".
// node server.js <wsdl>
const fs = require('fs');
const http = require('http');
const soap = require('soap');

const wsdl = fs.readFileSync(process.argv[2], 'utf8');
const service = {
  KspRequest: {
    KspRequest: {
      SendRequest(args) {
        const request = Buffer.from(args.Request, 'base64').toString('latin1').replace(/\0$/, '');
        const reply = '1,node:' + request + '@' + connections;
        return { result: Buffer.from(reply, 'latin1').toString('base64') };
      },
    },
  },
};
let connections = 0;
const server = http.createServer((req, res) => {
  res.statusCode = 404;
  res.end();
});
server.on('connection', () => {
  connections += 1;
});
server.listen(0, '127.0.0.1', () => {
  soap.listen(server, '/Kestrelpoint/BIN/mod_gsoap.dll', service, wsdl);
  console.log('listening ' + server.address().port);
});
