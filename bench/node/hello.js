'use strict';
// Node.js's http module answering every request with the same 13-byte
// body, the reference for the HTTP layer's load benchmark.
//   node hello.js PORT
const http = require('http');
const body = Buffer.from('Hello, World!');
const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Length': body.length });
  res.end(body);
});
server.keepAliveTimeout = 60000;
server.listen(Number(process.argv[2]), '127.0.0.1');
