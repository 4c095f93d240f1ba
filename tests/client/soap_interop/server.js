// A SendRequest server written with the npm "soap" package: answers every
// request with "1,node:" and the request text. Prints "listening <port>".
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
        return { result: Buffer.from('1,node:' + request, 'latin1').toString('base64') };
      },
    },
  },
};
const server = http.createServer((req, res) => {
  res.statusCode = 404;
  res.end();
});
server.listen(0, '127.0.0.1', () => {
  soap.listen(server, '/Kestrelpoint/BIN/mod_gsoap.dll', service, wsdl);
  console.log('listening ' + server.address().port);
});
