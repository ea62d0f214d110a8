'use strict';
// The forum's pages served by Node.js, for the benchmarks: the same schema
// and fixture files run on an in-memory better-sqlite3 database, the same
// SQL as the TESK pages, and EJS templates in views/ that produce the same
// HTML byte for byte.
//
//   node forum_peer.js PORT cache|compile SQLFILE...
//
// "compile" reads and compiles every template file on every request, as the
// forum compiles its pages; "cache" compiles each file once.
// Members' lists mark what is new to them and their thread views record
// how far they read, as the forum's pages do.
// Routes: /index, /thread?id=N (with &page=K, &edit=M, the Edit, Delete,
// Report, Pin and Lock buttons of its viewer, the locked thread's note and
// a deleted thread's 410), POST /api/login and /api/signup with the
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
// The forum registers who may change a post as an SQL function on its
// connection: the post's author, or any moderator.
db.function('may_change', { deterministic: true },
  (author, viewer, moderator) => (viewer !== null && (Number(author) === Number(viewer) || !!moderator) ? 1 : 0));
// And query_escape(text), with which the pages' SQL makes the links to
// member pages: every byte of the UTF-8 text but the letters, digits and
// "-._~" as %XX.
function queryEscape(v) {
  if (v === null) return null;
  let out = '';
  for (const b of Buffer.from(String(v), 'utf8')) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9._~-]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}
db.function('query_escape', { deterministic: true }, queryEscape);

// member_name(username, departed) and member_link(id, username, departed):
// the name the pages show for an account ("deleted member" once it left)
// and the address of its page ("/user?id=N" then, so no link shows the name).
db.function('member_name', { deterministic: true },
  (name, departed) => (departed !== null ? 'deleted member' : name));
db.function('member_link', { deterministic: true }, (id, name, departed) => {
  if (name === null) return null;
  if (departed !== null) return '/user?id=' + id;
  return '/user?name=' + queryEscape(name);
});

// The forum's escaping: & < > " ' become entities ("&quot;" where EJS's
// own escaper writes "&#34;").
const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function escape(v) {
  return String(v).replace(/[&<>"']/g, (c) => ENTITIES[c]);
}



const sql = {
  me: db.prepare("SELECT username, CASE WHEN moderator THEN (SELECT CASE count(*) WHEN 1 THEN '1 report' ELSE count(*) || ' reports' END FROM Reports WHERE closed IS NULL) END AS reports FROM Users WHERE id = ?1"),
  unseen: db.prepare("SELECT count(*) AS n FROM Notifications WHERE user_id = ? AND NOT seen"),
  indexPage: db.prepare("SELECT max(1, coalesce(CAST(? AS INTEGER), 1)) AS p, (SELECT count(*) FROM Threads) AS n"),
  threads: db.prepare("WITH x AS MATERIALIZED (SELECT t.id, t.title, CASE WHEN t.pinned THEN ' <span class=\"mark\">Pinned</span>' ELSE '' END || CASE WHEN t.locked THEN ' <span class=\"mark\">Locked</span>' ELSE '' END AS marks, member_name(u.username, u.departed) AS author, member_link(u.id, u.username, u.departed) AS author_link, member_name(l.username, l.departed) AS last_author, member_link(l.id, l.username, l.departed) AS last_link, '/thread?id=' || t.id AS link, CASE t.replies WHEN 1 THEN '1 reply' ELSE t.replies || ' replies' END AS replies, t.last_utc || 'Z' AS at, t.last_utc AS utc, CASE WHEN t.replies > 0 THEN (SELECT id FROM Replies WHERE thread = t.id AND NOT deleted ORDER BY id DESC LIMIT 1) END AS lr, (SELECT count(*) FROM Replies WHERE thread = t.id) AS n, t.pinned, t.last_activity, t.bumped FROM Threads t JOIN Users u ON u.id = t.author LEFT JOIN Users l ON l.id = t.last_author ORDER BY t.pinned DESC, t.last_activity DESC, t.bumped DESC LIMIT ?2 OFFSET ?1) SELECT x.*, CASE WHEN x.lr IS NULL THEN x.link ELSE x.link || '&amp;page=' || ((SELECT count(*) FROM Replies o WHERE o.thread = x.id AND o.id < x.lr) / ?2 + 1) || '#reply-' || x.lr END AS last_href, (x.n + ?2 - 1) / ?2 AS pages, '' AS news FROM x ORDER BY x.pinned DESC, x.last_activity DESC, x.bumped DESC"),
  memberThreads: db.prepare("WITH x AS MATERIALIZED (SELECT t.id, t.title, CASE WHEN t.pinned THEN ' <span class=\"mark\">Pinned</span>' ELSE '' END || CASE WHEN t.locked THEN ' <span class=\"mark\">Locked</span>' ELSE '' END AS marks, member_name(u.username, u.departed) AS author, member_link(u.id, u.username, u.departed) AS author_link, member_name(l.username, l.departed) AS last_author, member_link(l.id, l.username, l.departed) AS last_link, '/thread?id=' || t.id AS link, CASE t.replies WHEN 1 THEN '1 reply' ELSE t.replies || ' replies' END AS replies, t.last_utc || 'Z' AS at, t.last_utc AS utc, CASE WHEN t.replies > 0 THEN (SELECT id FROM Replies WHERE thread = t.id AND NOT deleted ORDER BY id DESC LIMIT 1) END AS lr, (SELECT count(*) FROM Replies WHERE thread = t.id) AS n, t.pinned, t.last_activity, t.bumped, t.created AS started, t.author AS author_id, rp.reply AS seen, (SELECT coalesce(read_horizon, joined, 0) FROM Users WHERE id = ?3) AS h FROM Threads t JOIN Users u ON u.id = t.author LEFT JOIN Users l ON l.id = t.last_author LEFT JOIN ReadPositions rp ON rp.user_id = ?3 AND rp.thread = t.id ORDER BY t.pinned DESC, t.last_activity DESC, t.bumped DESC LIMIT ?2 OFFSET ?1), y AS MATERIALIZED (SELECT x.*, CASE WHEN x.lr IS NULL THEN x.link ELSE x.link || '&amp;page=' || ((SELECT count(*) FROM Replies o WHERE o.thread = x.id AND o.id < x.lr) / ?2 + 1) || '#reply-' || x.lr END AS last_href, (x.n + ?2 - 1) / ?2 AS pages, CASE WHEN x.last_activity > x.h AND x.lr > coalesce(x.seen, 0) THEN (SELECT count(*) FROM Replies r WHERE r.thread = x.id AND r.id > coalesce(x.seen, 0) AND r.created > x.h AND NOT r.deleted AND r.author != ?3) ELSE 0 END AS nn, CASE WHEN x.last_activity > x.h AND x.lr > coalesce(x.seen, 0) THEN (SELECT r.id FROM Replies r WHERE r.thread = x.id AND r.id > coalesce(x.seen, 0) AND r.created > x.h AND NOT r.deleted AND r.author != ?3 ORDER BY r.id LIMIT 1) END AS fu FROM x) SELECT y.*, CASE WHEN y.nn > 0 THEN ' <a class=\"new\" href=\"' || y.link || '&amp;page=' || ((SELECT count(*) FROM Replies o WHERE o.thread = y.id AND o.id < y.fu) / ?2 + 1) || '#reply-' || y.fu || '\">' || y.nn || ' new</a>' WHEN y.seen IS NULL AND y.started > y.h AND y.author_id != ?3 THEN ' <a class=\"new\" href=\"' || y.link || '\">new</a>' ELSE '' END AS news FROM y ORDER BY y.pinned DESC, y.last_activity DESC, y.bumped DESC"),
  markRead: db.prepare("INSERT INTO ReadPositions (user_id, thread, reply) VALUES (?1, ?2, ?3) ON CONFLICT (user_id, thread) DO UPDATE SET reply = excluded.reply WHERE excluded.reply > ReadPositions.reply"),
  thread: db.prepare("SELECT t.id, t.title, CASE WHEN t.pinned THEN ' <span class=\"mark\">Pinned</span>' ELSE '' END || CASE WHEN t.locked THEN ' <span class=\"mark\">Locked</span>' ELSE '' END AS marks, t.locked, 0 AS viewer_mod, t.content, member_name(u.username, u.departed) AS author, member_link(u.id, u.username, u.departed) AS author_link, CASE WHEN u.moderator THEN ' <span class=\"mod\">moderator</span>' ELSE '' END AS mod, t.created_utc || 'Z' AS at, t.created_utc AS utc, CASE WHEN t.edited IS NOT NULL THEN ', edited <time datetime=\"' || datetime(t.edited, 'unixepoch') || 'Z\">' || datetime(t.edited, 'unixepoch') || ' UTC</time>' ELSE '' END AS edited, '/thread?id=' || t.id AS link, '/thread?id=' || t.id || '&amp;page=' AS base, max(1, coalesce(CAST(?2 AS INTEGER), 1)) AS p, (SELECT count(*) FROM Replies r WHERE r.thread = t.id) AS n, 0 AS can_act, 0 AS editing FROM Threads t JOIN Users u ON u.id = t.author WHERE t.id = ?1"),
  memberThread: db.prepare("WITH q AS MATERIALIZED (SELECT t.id, t.created AS created_at, t.title, CASE WHEN t.pinned THEN ' <span class=\"mark\">Pinned</span>' ELSE '' END || CASE WHEN t.locked THEN ' <span class=\"mark\">Locked</span>' ELSE '' END AS marks, t.locked, coalesce(v.moderator, 0) AS viewer_mod, t.content, member_name(u.username, u.departed) AS author, member_link(u.id, u.username, u.departed) AS author_link, CASE WHEN u.moderator THEN ' <span class=\"mod\">moderator</span>' ELSE '' END AS mod, t.created_utc || 'Z' AS at, t.created_utc AS utc, CASE WHEN t.edited IS NOT NULL THEN ', edited <time datetime=\"' || datetime(t.edited, 'unixepoch') || 'Z\">' || datetime(t.edited, 'unixepoch') || ' UTC</time>' ELSE '' END AS edited, '/thread?id=' || t.id AS link, '/thread?id=' || t.id || '&amp;quote=thread#reply-form' AS quote_link, '/thread?id=' || t.id || '&amp;page=' AS base, max(1, coalesce(CAST(?2 AS INTEGER), 1)) AS p, (SELECT count(*) FROM Replies r WHERE r.thread = t.id) AS n, may_change(t.author, ?3, coalesce(v.moderator, 0)) AS can_change, may_change(t.author, ?3, coalesce(v.moderator, 0)) AND (NOT t.locked OR coalesce(v.moderator, 0)) AS can_edit, '/thread?id=' || t.id || '&amp;edit=thread' AS edit_link, t.author AS author_id, CASE u.suspended WHEN 1 THEN 'unsuspend_user' ELSE 'suspend_user' END AS suspend_field, CASE u.suspended WHEN 1 THEN 'Reinstate' ELSE 'Suspend' END AS suspend_verb, coalesce(t.author != ?3 AND NOT u.admin AND v.moderator AND (NOT u.moderator OR v.admin), 0) AS can_suspend, t.author != ?3 AS can_report, EXISTS (SELECT 1 FROM Reports x WHERE x.thread = t.id AND x.reply = 0 AND x.reporter = ?3 AND x.closed IS NULL) AS reported, CASE WHEN t.pinned THEN 'unpin_thread' ELSE 'pin_thread' END AS pin_field, CASE WHEN t.pinned THEN 'Unpin' ELSE 'Pin' END AS pin_verb, CASE WHEN t.locked THEN 'unlock_thread' ELSE 'lock_thread' END AS lock_field, CASE WHEN t.locked THEN 'Unlock' ELSE 'Lock' END AS lock_verb FROM Threads t JOIN Users u ON u.id = t.author LEFT JOIN Users v ON v.id = ?3 WHERE t.id = ?1) SELECT *, can_change OR can_report OR viewer_mod AS can_act, coalesce(?4 = 'thread', 0) * can_edit AS editing FROM q"),
  threadNews: db.prepare("SELECT coalesce(n.id, 0) AS newest, coalesce(n.created, ?4) > (SELECT coalesce(read_horizon, joined, 0) FROM Users WHERE id = ?1) AND coalesce(n.id, 0) > coalesce((SELECT reply FROM ReadPositions WHERE user_id = ?1 AND thread = ?2), -1) AS unread_here, CASE WHEN EXISTS (SELECT 1 FROM Mutes WHERE user_id = ?1 AND thread = ?2) THEN 'unmute' ELSE 'mute' END AS mute_field, CASE WHEN EXISTS (SELECT 1 FROM Mutes WHERE user_id = ?1 AND thread = ?2) THEN 'Notify me of replies again' ELSE 'Stop notifying me of replies' END AS mute_verb FROM (SELECT 1) LEFT JOIN (SELECT id, created FROM Replies WHERE thread = ?2 ORDER BY id LIMIT ?5 OFFSET ?3) n ORDER BY n.id DESC LIMIT 1"),
  replies: db.prepare("SELECT 'reply-' || r.id AS anchor, member_name(u.username, u.departed) AS author, member_link(u.id, u.username, u.departed) AS author_link, CASE WHEN u.moderator THEN ' <span class=\"mod\">moderator</span>' ELSE '' END AS mod, r.content, NOT r.deleted AS plain, r.created_utc || 'Z' AS at, r.created_utc AS utc, CASE WHEN r.edited IS NOT NULL THEN ', edited <time datetime=\"' || datetime(r.edited, 'unixepoch') || 'Z\">' || datetime(r.edited, 'unixepoch') || ' UTC</time>' ELSE '' END AS edited, r.deleted FROM Replies r JOIN Users u ON u.id = r.author WHERE r.thread = ? ORDER BY r.id LIMIT 20 OFFSET ?"),
  memberReplies: db.prepare("SELECT *, coalesce(id = CAST(?1 AS INTEGER), 0) * can_edit AS editing FROM (SELECT r.id, 'reply-' || r.id AS anchor, member_name(u.username, u.departed) AS author, member_link(u.id, u.username, u.departed) AS author_link, CASE WHEN u.moderator THEN ' <span class=\"mod\">moderator</span>' ELSE '' END AS mod, r.content, r.deleted, r.created_utc || 'Z' AS at, r.created_utc AS utc, CASE WHEN r.edited IS NOT NULL THEN ', edited <time datetime=\"' || datetime(r.edited, 'unixepoch') || 'Z\">' || datetime(r.edited, 'unixepoch') || ' UTC</time>' ELSE '' END AS edited, NOT r.deleted AND may_change(r.author, ?2, coalesce(v.moderator, 0)) AS can_change, NOT r.deleted AND may_change(r.author, ?2, coalesce(v.moderator, 0)) AND (NOT ?7 OR coalesce(v.moderator, 0)) AS can_edit, '/thread?id=' || r.thread || '&amp;page=' || ?3 || '&amp;edit=' || r.id || '#reply-' || r.id AS edit_link, '/thread?id=' || r.thread || '&amp;page=' || ?3 || '#reply-' || r.id AS back_link, '/thread?id=' || r.thread || '&amp;page=' || ?3 || '&amp;quote=' || r.id || '#reply-form' AS quote_link, r.author AS author_id, CASE u.suspended WHEN 1 THEN 'unsuspend_user' ELSE 'suspend_user' END AS suspend_field, CASE u.suspended WHEN 1 THEN 'Reinstate' ELSE 'Suspend' END AS suspend_verb, coalesce(r.author != ?2 AND NOT u.admin AND v.moderator AND (NOT u.moderator OR v.admin), 0) AS can_suspend, NOT r.deleted AND r.author != ?2 AS can_report, EXISTS (SELECT 1 FROM Reports x WHERE x.thread = r.thread AND x.reply = r.id AND x.reporter = ?2 AND x.closed IS NULL) AS reported FROM Replies r JOIN Users u ON u.id = r.author LEFT JOIN Users v ON v.id = ?2 WHERE r.thread = ?4 ORDER BY r.id LIMIT ?6 OFFSET ?5)"),
  gone: db.prepare("SELECT 1 AS gone FROM sqlite_sequence WHERE name = 'Threads' AND ?1 = CAST(?1 AS INTEGER) AND CAST(?1 AS INTEGER) BETWEEN 1 AND seq"),
  login: db.prepare('SELECT id, password FROM Users WHERE username = ?'),
  signup: db.prepare('INSERT INTO Users (username, email, password) VALUES (?, ?, ?)'),
};

// The forum's $linkify: the text escaped, with each http:// or https://
// address (not right after a letter or digit, printable ASCII without
// quotes, angle brackets and backquotes, less the sentence's closing
// punctuation and unopened brackets, with a host) made a link; at most
// 100 links per text.
const URL_START = /(?<![A-Za-z0-9])https?:[/][/]/gi;
const URL_BYTE = /[!#-&(-;=?-_a-~]/;
function urlEnd(text, i, host) {
  let end = host, parens = 0, brackets = 0;
  while (end < text.length && URL_BYTE.test(text[end])) {
    const c = text[end++];
    parens += (c === '(') - (c === ')');
    brackets += (c === '[') - (c === ']');
  }
  while (end > host) {
    const c = text[end - 1];
    if (c === ')' && parens < 0) parens++;
    else if (c === ']' && brackets < 0) brackets++;
    else if (!'.,:;!?'.includes(c)) break;
    end--;
  }
  return end > host && /[A-Za-z0-9[]/.test(text[host]) ? end : 0;
}
function linkify(text) {
  let out = '', plain = 0, links = 0, m;
  URL_START.lastIndex = 0;
  while (links < 100 && (m = URL_START.exec(text))) {
    const end = urlEnd(text, m.index, m.index + m[0].length);
    if (!end) continue;
    const url = escape(text.slice(m.index, end));
    out += escape(text.slice(plain, m.index)) + `<a href="${url}" rel="nofollow ugc noopener">${url}</a>`;
    links++;
    plain = end;
    URL_START.lastIndex = end;
  }
  return out + escape(text.slice(plain));
}

// The forum formats posts with md4c. This covers only the plain-text
// posts the benchmark uses (the fixture's and what bench/run posts), and
// is not CommonMark: no emphasis, code, quotes, lists, tables or Markdown
// links. Paragraphs are runs of lines between blank lines, each line's
// leading spaces (up to three) and trailing blanks dropped, two trailing
// spaces making a <br> in place of the line break; text escaped as the
// forum escapes it, with its http:// and https:// addresses made links as
// $linkify makes them. Markdown punctuation in a post would come out as
// typed here and differently from the forum.
function format(text) {
  let out = '';
  for (const block of String(text).replace(/\r\n?/g, '\n').split(/\n[ \t]*\n/)) {
    const lines = block.split('\n').map((l) => l.replace(/^ {0,3}/, '')).filter((l, i, all) => l.trim() !== '' || (i > 0 && i < all.length - 1));
    if (lines.length === 0) continue;
    out += '<p>' + lines.map((l, i) => {
      const last = i === lines.length - 1, hard = !last && / {2,}$/.test(l);
      return linkify(l.replace(/[ \t]+$/, '')) + (last ? '' : hard ? '<br>' : '\n');
    }).join('') + '</p>';
  }
  return out;
}

const sessions = new Map();

// "compile" empties EJS's template cache before every page, so each file
// (the page and every include) is read and compiled once per request, as
// the forum compiles each of its files once per view.
function render(res, status, view, data) {
  if (!cache) ejs.clearCache();
  ejs.renderFile(path.join(views, view + '.ejs'), data, { cache: true, escape }, (err, html) => {
    if (err) {
      res.writeHead(500);
      res.end(String(err));
      return;
    }
    res.writeHead(status, { 'Content-Type': 'text/html', 'Content-Length': Buffer.byteLength(html) });
    res.end(html);
  });
}

// A session cookie is "N.SECRET", 256 random bits in URL-safe base64; the
// table keeps the secret's BLAKE2b hash only and compares in constant time,
// as the forum does.
function secretHash(secret) {
  const hash = Buffer.alloc(sodium.crypto_generichash_BYTES);
  sodium.crypto_generichash(hash, secret);
  return hash;
}

function userOf(req) {
  const m = /(?:^|;\s*)sess_id=([1-9][0-9]{0,9})\.([A-Za-z0-9_-]{43})(?:;|$)/.exec(req.headers.cookie || '');
  const session = m ? sessions.get(Number(m[1])) : undefined;
  if (!session) return -1;
  const secret = Buffer.from(m[2], 'base64url');
  if (secret.length !== 32 || secret.toString('base64url') !== m[2]) return -1;
  return sodium.sodium_memcmp(secretHash(secret), session.hash) ? session.userId : -1;
}

// Pages of 20, as the forum's pages count them.
const pagesOf = (n) => Math.max(1, Math.floor((n + 19) / 20));

// The member's name and, beside it, the count of unseen notifications.
function meOf(userId) {
  const me = userId >= 0 ? sql.me.get({ 1: int(userId) }) : undefined;
  if (me) me.unseen = sql.unseen.get(userId).n;
  return me;
}

function indexPage(res, params, userId) {
  const me = meOf(userId);
  const { p, n } = sql.indexPage.get(params.get('page'));
  const pages = pagesOf(n);
  const threads = p > pages || n === 0 ? [] : userId < 0 ? sql.threads.all({ 1: int((p - 1) * 20), 2: 20n })
    : sql.memberThreads.all({ 1: int((p - 1) * 20), 2: 20n, 3: int(userId) });
  render(res, p > pages ? 404 : 200, 'index', { userId, me, p, n, pages, threads });
}

// A JavaScript number binds as REAL, which SQL text concatenation writes
// as "2.0": ids and page numbers are bound as integers, as the forum does.
const int = (n) => (n === null ? null : BigInt(n));

function threadPage(res, params, userId) {
  let me;
  const viewer = userId >= 0 ? int(userId) : null;
  const edit = params.get('edit');
  const th = viewer === null ? sql.thread.get({ 1: params.get('id'), 2: params.get('page') })
    : sql.memberThread.get({ 1: params.get('id'), 2: params.get('page'), 3: viewer, 4: edit });
  // A member who sees replies newer than what they read records it before
  // the header counts the notifications, as the forum's page does.
  const news = th && viewer !== null && th.p <= pagesOf(th.n)
    ? sql.threadNews.get({ 1: viewer, 2: int(th.id), 3: int((th.p - 1) * 20), 4: int(th.created_at), 5: 20n }) : undefined;
  if (news && news.unread_here == 1) sql.markRead.run({ 1: viewer, 2: int(th.id), 3: int(news.newest) });
  me = meOf(userId);
  if (!th) {
    // A number at or below the highest ever given was a thread: 410.
    const gone = sql.gone.get({ 1: params.get('id') });
    return render(res, gone ? 410 : 404, 'thread', { userId, me, th, gone, news,
      title: gone ? 'Thread deleted' : 'Thread not found' });
  }
  const pages = pagesOf(th.n);
  const id = int(th.id), offset = int((th.p - 1) * 20);
  const replies = th.p > pages ? [] : viewer === null ? sql.replies.all(id, offset)
    : sql.memberReplies.all({ 1: edit, 2: viewer, 3: int(th.p), 4: id, 5: offset, 6: 20n, 7: int(th.locked) });
  render(res, th.p > pages ? 404 : 200, 'thread', { userId, me, th, gone: undefined, title: th.p > 1 ? escape(th.title) + ' &middot; page ' + th.p : escape(th.title), pages, replies, format, news });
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
  const secret = Buffer.alloc(32);
  sodium.randombytes_buf(secret);
  sessions.set(sess, { userId, hash: secretHash(secret) });
  answer(res, 303, { 'Set-Cookie': `sess_id=${sess}.${secret.toString('base64url')}; Path=/; HttpOnly`, Location: '/index' });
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
