'use strict';
// The forum's pages served by Node.js, for the benchmarks: the same schema
// and fixture files run on an in-memory better-sqlite3 database, the same
// SQL as the TESK pages (a visitor who is not logged in gets the thread
// page's queries for such a visitor, as the page does), and EJS templates in
// views/ that produce the same HTML byte for byte.
//
//   node forum_peer.js PORT cache|compile SQLFILE...
//
// "compile" reads and compiles every template file on every request, as the
// forum compiles its pages; "cache" compiles each file once.
// Routes: /index, /thread?id=N (with &edit=M and the Edit and Delete
// buttons of its viewer), POST /api/login and /api/signup with the
// forum's form fields, Argon2id hashes through libsodium with the forum's
// cost (2 passes, 19 MiB), verified synchronously on the one thread as the
// forum does. The path of every request is written to standard output.
const fs = require('fs');
const http = require('http');
const path = require('path');
const Database = require('better-sqlite3');
const ejs = require('ejs');
const sodium = require('sodium-native');

const [port, mode, ...sqlFiles] = process.argv.slice(2);
const cache = mode === 'cache';
const views = path.join(__dirname, 'views');

const db = new Database(':memory:');
for (const f of sqlFiles) db.exec(fs.readFileSync(f, 'utf8'));

// The forum's escaping: & < > " ' become entities ("&quot;" where EJS's
// own escaper writes "&#34;").
const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function escape(v) {
  return String(v).replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

const sql = {
  me: db.prepare('SELECT username FROM Users WHERE id = ?'),
  indexPage: db.prepare("SELECT p, CASE WHEN p > 1 THEN '/index?page=' || (p - 1) END AS prev, CASE WHEN (SELECT count(*) FROM Threads) > p * 20 THEN '/index?page=' || (p + 1) END AS next FROM (SELECT max(1, coalesce(CAST(? AS INTEGER), 1)) AS p)"),
  threads: db.prepare("SELECT t.id, t.title, u.username AS author, '/thread?id=' || t.id AS link, (SELECT CASE count(*) WHEN 1 THEN '1 reply' ELSE count(*) || ' replies' END FROM Replies r WHERE r.thread = t.id AND NOT r.deleted) AS replies, strftime('%Y-%m-%d %H:%M', t.created, 'unixepoch') AS created FROM Threads t JOIN Users u ON u.id = t.author ORDER BY t.created DESC, t.id DESC LIMIT 20 OFFSET ?"),
  thread: db.prepare("SELECT t.id, t.title, t.content, u.username AS author, u.moderator AS author_mod, strftime('%Y-%m-%d %H:%M', t.created, 'unixepoch') AS created, strftime('%Y-%m-%d %H:%M', t.edited, 'unixepoch') AS edited, strftime('%Y-%m-%dT%H:%M:%SZ', t.edited, 'unixepoch') AS edited_at, coalesce(t.author = ? OR (SELECT moderator FROM Users WHERE id = ?), 0) AS can_change, coalesce(? = 'thread', 0) AS editing, '/thread?id=' || t.id AS link, '/thread?id=' || t.id || '&amp;edit=thread' AS edit_link, t.author AS author_id, CASE u.suspended WHEN 1 THEN 'unsuspend_user' ELSE 'suspend_user' END AS suspend_field, CASE u.suspended WHEN 1 THEN 'Reinstate' ELSE 'Suspend' END AS suspend_verb, coalesce(t.author != ? AND NOT u.moderator AND (SELECT moderator FROM Users WHERE id = ?), 0) AS can_suspend FROM Threads t JOIN Users u ON u.id = t.author WHERE t.id = ?"),
  // For a visitor who is not logged in, as the thread page reads them.
  threadAnon: db.prepare("SELECT t.id, t.title, t.content, u.username AS author, u.moderator AS author_mod, strftime('%Y-%m-%d %H:%M', t.created, 'unixepoch') AS created, strftime('%Y-%m-%d %H:%M', t.edited, 'unixepoch') AS edited, strftime('%Y-%m-%dT%H:%M:%SZ', t.edited, 'unixepoch') AS edited_at, 0 AS can_change, coalesce(? = 'thread', 0) AS editing FROM Threads t JOIN Users u ON u.id = t.author WHERE t.id = ?"),
  repliesAnon: db.prepare("SELECT r.id, 'reply-' || r.id AS anchor, u.username AS author, u.moderator AS author_mod, r.content, r.deleted, strftime('%Y-%m-%d %H:%M', r.created, 'unixepoch') AS created, strftime('%Y-%m-%d %H:%M', r.edited, 'unixepoch') AS edited, strftime('%Y-%m-%dT%H:%M:%SZ', r.edited, 'unixepoch') AS edited_at, 0 AS can_change, 0 AS editing, NOT r.deleted AS shown FROM Replies r JOIN Users u ON u.id = r.author WHERE r.thread = ? ORDER BY r.id LIMIT 20 OFFSET ?"),
  threadPage: db.prepare("SELECT p, CASE WHEN p > 1 THEN '/thread?id=' || ? || '&amp;page=' || (p - 1) END AS prev, CASE WHEN (SELECT count(*) FROM Replies WHERE thread = ?) > p * 20 THEN '/thread?id=' || ? || '&amp;page=' || (p + 1) END AS next FROM (SELECT max(1, coalesce(CAST(? AS INTEGER), 1)) AS p)"),
  replies: db.prepare("SELECT *, NOT deleted AND NOT editing AS shown FROM (SELECT *, coalesce(id = CAST(? AS INTEGER), 0) * can_change AS editing FROM (SELECT r.id, 'reply-' || r.id AS anchor, u.username AS author, u.moderator AS author_mod, r.content, r.deleted, strftime('%Y-%m-%d %H:%M', r.created, 'unixepoch') AS created, strftime('%Y-%m-%d %H:%M', r.edited, 'unixepoch') AS edited, strftime('%Y-%m-%dT%H:%M:%SZ', r.edited, 'unixepoch') AS edited_at, coalesce(NOT r.deleted AND (r.author = ? OR (SELECT moderator FROM Users WHERE id = ?)), 0) AS can_change, '/thread?id=' || r.thread || '&amp;page=' || ? || '&amp;edit=' || r.id || '#reply-' || r.id AS edit_link, '/thread?id=' || r.thread || '&amp;page=' || ? || '#reply-' || r.id AS back_link, r.author AS author_id, CASE u.suspended WHEN 1 THEN 'unsuspend_user' ELSE 'suspend_user' END AS suspend_field, CASE u.suspended WHEN 1 THEN 'Reinstate' ELSE 'Suspend' END AS suspend_verb, coalesce(r.author != ? AND NOT u.moderator AND (SELECT moderator FROM Users WHERE id = ?), 0) AS can_suspend FROM Replies r JOIN Users u ON u.id = r.author WHERE r.thread = ? ORDER BY r.id LIMIT 20 OFFSET ?))"),
  login: db.prepare('SELECT id, password FROM Users WHERE username = ?'),
  signup: db.prepare('INSERT INTO Users (username, email, password) VALUES (?, ?, ?)'),
};

const sessions = new Map();

// "compile" empties EJS's template cache before every page, so each file
// (the page and every include) is read and compiled once per request, as
// the forum compiles each of its files once per view.
function render(res, view, data) {
  if (!cache) ejs.clearCache();
  ejs.renderFile(path.join(views, view + '.ejs'), data, { cache: true, escape }, (err, html) => {
    if (err) {
      res.writeHead(500);
      res.end(String(err));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html', 'Content-Length': Buffer.byteLength(html) });
    res.end(html);
  });
}

function userOf(req) {
  const m = /(?:^|;\s*)sess_id=(\d+)/.exec(req.headers.cookie || '');
  const id = m ? sessions.get(Number(m[1])) : undefined;
  return id === undefined ? -1 : id;
}

function pageOf(params) {
  const p = params.get('page');
  return p === null ? null : p;
}

function indexPage(res, params, userId) {
  const me = userId >= 0 ? sql.me.get(userId) : undefined;
  const pg = sql.indexPage.get(pageOf(params));
  const threads = sql.threads.all((pg.p - 1) * 20);
  render(res, 'index', { me, pg, threads });
}

// A JavaScript number binds as REAL, which SQL text concatenation writes
// as "2.0": ids and page numbers are bound as integers, as the forum does.
const int = (n) => (n === null ? null : BigInt(n));

function threadPage(res, params, userId) {
  const me = userId >= 0 ? sql.me.get(userId) : undefined;
  const viewer = userId >= 0 ? int(userId) : null;
  const edit = params.get('edit');
  const th = viewer === null ? sql.threadAnon.get(edit, params.get('id'))
    : sql.thread.get(viewer, viewer, edit, viewer, viewer, params.get('id'));
  if (!th) return render(res, 'thread', { me, th, title: 'Forum: thread not found' });
  const id = int(th.id);
  const pg = sql.threadPage.get(id, id, id, pageOf(params));
  const page = int(pg.p);
  const replies = viewer === null ? sql.repliesAnon.all(id, int((pg.p - 1) * 20))
    : sql.replies.all(edit, viewer, viewer, page, page, viewer, viewer, id, int((pg.p - 1) * 20));
  render(res, 'thread', { me, th, title: th.title, pg, replies });
}

function answer(res, status, headers) {
  res.writeHead(status, Object.assign({ 'Content-Length': 0 }, headers));
  res.end();
}

function formOf(body) {
  return new URLSearchParams(body);  // decodes '+' and percent escapes
}

function logIn(res, userId) {
  let sess;
  do sess = 1 + Math.floor(Math.random() * 2147483646); while (sessions.has(sess));
  sessions.set(sess, userId);
  answer(res, 303, { 'Set-Cookie': `sess_id=${sess}; Path=/; HttpOnly`, Location: '/index' });
}

function login(res, form) {
  const name = (form.get('username') || '').trim();
  const pass = Buffer.from((form.get('password') || '').trim());
  if (!name || !pass.length) return answer(res, 400);
  for (const row of sql.login.all(name)) {
    const stored = Buffer.alloc(sodium.crypto_pwhash_STRBYTES);
    stored.write(row.password);
    if (sodium.crypto_pwhash_str_verify(stored, pass)) return logIn(res, row.id);
  }
  answer(res, 404);
}

function signup(res, form) {
  const name = (form.get('username') || '').trim();
  const email = (form.get('email') || '').trim();
  const pass = (form.get('password1') || '').trim();
  if (!name || !email || !pass || pass !== (form.get('password2') || '').trim())
    return answer(res, 400);
  const out = Buffer.alloc(sodium.crypto_pwhash_STRBYTES);
  sodium.crypto_pwhash_str(out, Buffer.from(pass), 2, 19 * 1024 * 1024);
  const hash = out.toString('latin1').replace(/\0.*$/s, '');
  try {
    logIn(res, Number(sql.signup.run(name, email, hash).lastInsertRowid));
  } catch (e) {
    answer(res, 500);
  }
}

const server = http.createServer((req, res) => {
  const q = req.url.indexOf('?');
  const route = q < 0 ? req.url : req.url.slice(0, q);
  const params = new URLSearchParams(q < 0 ? '' : req.url.slice(q + 1));
  process.stdout.write(route + '\n');
  const userId = userOf(req);
  if (route === '/api/login' || route === '/api/signup') {
    if (req.method !== 'POST') return answer(res, 405);
    if (userId >= 0) return answer(res, 303, { Location: '/index' });
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const form = formOf(Buffer.concat(chunks).toString('utf8'));
      if (route === '/api/login') login(res, form);
      else signup(res, form);
    });
    return;
  }
  if (route === '/index') return indexPage(res, params, userId);
  if (route === '/thread') return threadPage(res, params, userId);
  answer(res, 404);
});
server.keepAliveTimeout = 60000;
server.listen(Number(port), '127.0.0.1');
