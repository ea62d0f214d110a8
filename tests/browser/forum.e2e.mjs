#!/usr/bin/env node
/*
** End-to-end test of the forum in a real browser. It starts the forum
** binary in a fresh temporary directory holding copies of schema.sql and
** pages/, on a database file there (--database) and a port of its own
** (--port), drives the chromium found on PATH through Playwright against
** it, and walks the path a new member takes: the front page at "/" and the
** friendly 404 pages, a sign-up that the browser refuses for a field
** breaking its rule, a password bounded in bytes as the forum counts
** them by its label, the browser and the page script, sign up, log out, sign-up and log-in failures told in
** the form with what was typed kept, log in, start a thread, find it on
** the newest and hot pages, open it, reply and land on the reply,
** failures of the reply form (the rules the page checks, and each answer
** the forum or its proxy can give), a reply bringing its thread up, the
** 21st reply landing on page 2, a reply sent from a long last page and
** one from page 1 landing at themselves, a list in a reply drawn as a
** list (not as the reply rows around it), typed text not bold, log-in
** from a thread returning to it, a
** reply typed after the session ended elsewhere surviving the log-in, no
** sideways scrolling on a 390-pixel phone with the longest names, titles
** and posts, posting with JavaScript off, failed forms without JavaScript
** coming back on the forum's page with what was typed (a table: sign-up,
** log-in, new thread, reply, settings, and the reset link's form), log
** out; then in a thread of
** their own a second member replies and starts a spam thread, the first
** edits and deletes her own reply (and is offered no Edit on the other's),
** and a member made moderator with the sqlite3 command deletes the spam
** thread, whose address then says it was deleted. Then the first member
** reports the second's reply; the moderator finds the report at
** /moderation, deletes the reply from there and suspends its author from
** the member page, each landing back with its notice; pins and locks the
** thread while the first member, in a browser of her own, has its reply
** form open, whose reply is then refused; the new pages fit a phone and a
** wide screen; and without JavaScript the moderator unlocks the thread.
** Last, a member changes her password in the settings: her second browser
** is logged out while the first stays; then she leaves the forum, and the
** page she lands on says so. Every step is checked on what the page shows. Screenshots of the index,
** Last, the first member asks for a password reset link on the log-in
** page; --send-mail delivers it through msmtp's sendmail to a real SMTP
** server started here, and the link leads to a new password and log-in.
** Every step is checked on what the page shows. Screenshots of the index,
** a thread, a failed log-in, the moderators' page and a member page,
** desktop and phone, go to the output directory.
**
**   node forum.e2e.mjs --forum BUILD/forum [--source REPO] [--out DIR]
**
** FORUM_BINARY, FORUM_SOURCE_DIR and FORUM_BROWSER_OUT stand in for the
** options. Exit status: 0 passed, 1 failed, 2 usage error, 77 skipped
** (no chromium on PATH, or playwright-core not installed: `npm ci`).
**
** The forum started here is always killed by its pid, also when a step
** fails, when the whole run exceeds its time limit, or on SIGINT/SIGTERM.
*/
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HOST = '127.0.0.1';
/* Set by startForum to the forum's own port, so that this test runs beside
** other tests that start forums. */
let PORT = 0;
let BASE = '';
const EXIT_SKIP = 77;
const RUN_LIMIT_MS = 240_000;   /* below the CTest timeout, so cleanup runs */
const STEP_TIMEOUT_MS = 30_000; /* Argon2id under the sanitizers is slow */

const here = path.dirname(fileURLToPath(import.meta.url));

function parseOptions(argv) {
  const opts = {
    forum: process.env.FORUM_BINARY || '',
    source: process.env.FORUM_SOURCE_DIR || path.resolve(here, '..', '..'),
    out: process.env.FORUM_BROWSER_OUT || process.cwd(),
  };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in opts) || i + 1 >= argv.length) usage(`bad argument: ${argv[i]}`);
    opts[name] = argv[++i];
  }
  if (!opts.forum) usage('no forum binary given');
  for (const key of ['forum', 'source', 'out']) opts[key] = path.resolve(opts[key]);
  return opts;
}

function usage(message) {
  console.error(`${message}\nusage: node forum.e2e.mjs --forum BINARY [--source DIR] [--out DIR]`);
  process.exit(2);
}

function skip(message) {
  console.log(`skipped: ${message}`);
  process.exit(EXIT_SKIP);
}

/* The first executable named chromium (Debian) or chromium-browser on PATH. */
function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir || '.', name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        if (fs.statSync(file).isFile()) return file;
      } catch { /* not here */ }
    }
  }
  return '';
}

/* Whether nothing listens on HOST:port, tried as the forum binds it. */
function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen({ host: HOST, port, exclusive: true }, () => server.close(() => resolve(true)));
  });
}

/* The first free port from 20000 plus the pid modulo 10000, as the C++
** tests choose theirs (tests/support/forum_process.h): below the kernel's
** ephemeral ports, so no outgoing connection can be holding it. */
async function ownPort() {
  const first = 20000 + (process.pid % 10000);
  for (let port = first; port < first + 100; port++)
    if (await portFree(port)) return port;
  throw new Error(`no free port from ${first} to ${first + 99}`);
}

function portAnswers() {
  return new Promise((resolve) => {
    const sock = net.connect({ host: HOST, port: PORT });
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function tail(file, lines) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').slice(-lines).join('\n');
  } catch {
    return '';
  }
}

/* ---- The forum process ------------------------------------------- */

const forum = { child: null, dir: '', exited: null };

function killForum() {
  const child = forum.child;
  if (child && child.exitCode === null && child.signalCode === null) {
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
}

async function stopForum() {
  killForum();
  if (forum.exited) await Promise.race([forum.exited, sleep(5000)]);
}

async function startForum(opts) {
  PORT = await ownPort();
  BASE = `http://${HOST}:${PORT}`;
  if (await portAnswers()) throw new Error(`${BASE} already answers: another server holds port ${PORT}`);
  forum.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'forum-browser-'));
  fs.copyFileSync(path.join(opts.source, 'schema.sql'), path.join(forum.dir, 'schema.sql'));
  fs.cpSync(path.join(opts.source, 'pages'), path.join(forum.dir, 'pages'), { recursive: true });
  /* Every page view prints its listing and trace: keep them in files. */
  const out = fs.openSync(path.join(forum.dir, 'stdout.txt'), 'w');
  const err = fs.openSync(path.join(forum.dir, 'stderr.txt'), 'w');
  /* On a database file, so that the operator's sqlite3 command can grant
  ** moderator rights while the forum runs. */
  /* --public-url turns password reset by e-mail on. */
  forum.child = spawn(opts.forum, ['--database', 'forum.db', '--port', String(PORT), '--public-url', BASE],
                      { cwd: forum.dir, stdio: ['ignore', out, err] });
  fs.closeSync(out);
  fs.closeSync(err);
  forum.exited = new Promise((resolve) => forum.child.once('exit', resolve));
  forum.child.once('error', (e) => console.error(`cannot start ${opts.forum}: ${e.message}`));

  const deadline = Date.now() + 20_000;
  while (Date.now() < deadline) {
    if (forum.child.exitCode !== null || forum.child.signalCode !== null)
      throw new Error(`the forum ended before serving (${forum.child.exitCode ?? forum.child.signalCode})`);
    if (await portAnswers()) return;
    await sleep(50);
  }
  throw new Error(`the forum did not listen on ${BASE} within 20 s`);
}

/* ---- Checks ------------------------------------------------------ */

let passed = 0;

async function step(name, body) {
  try {
    await body();
  } catch (e) {
    console.log(`not ok - ${name}`);
    throw e;
  }
  passed++;
  console.log(`ok - ${name}`);
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function checkEqual(actual, expected, what) {
  check(actual === expected, `${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

/* The trimmed text of the first element the locator finds. */
const text = async (locator) => ((await locator.textContent()) ?? '').trim();

/* Runs an action that makes the page load a new document (a link, a form,
** and the redirects after it), waits for that document's load event and
** checks that it arrived with the status (200 unless said) at the
** expected address. */
async function loadsPage(page, action, urlPattern, status = 200) {
  let document = null;
  const onResponse = (r) => {
    if (r.request().isNavigationRequest() && r.frame() === page.mainFrame()) document = r;
  };
  page.on('response', onResponse);
  try {
    await Promise.all([page.waitForEvent('load'), action()]);
  } finally {
    page.off('response', onResponse);
  }
  check(urlPattern.test(page.url()), `expected a page at ${urlPattern}, got ${page.url()}`);
  check(document && document.status() === status,
    `${page.url()} answered ${document ? document.status() : 'nothing'}: ${await text(page.locator('body'))}`);
}

async function checkLoggedInAs(page, name) {
  checkEqual(await text(page.locator('header .me')), `Logged in as ${name}`, 'navigation bar');
  checkEqual(await page.getByRole('button', { name: 'Log out' }).count(), 1, '"Log out" buttons');
  checkEqual(await page.getByRole('link', { name: 'Log in', exact: true }).count(), 0, '"Log in" links');
}

async function checkLoggedOut(page, context) {
  checkEqual(await page.locator('header .me').count(), 0, '"Logged in as" notes');
  checkEqual(await page.getByRole('link', { name: 'Log in', exact: true }).count(), 1, '"Log in" links');
  checkEqual(await page.getByRole('link', { name: 'Sign up', exact: true }).count(), 1, '"Sign up" links');
  const session = (await context.cookies(BASE)).find((c) => c.name === 'sess_id');
  check(!session || session.value === '', `the session cookie is still set: ${session && session.value}`);
}

/* A full-page picture with the pointer off every link, so none shows
** hovered; with phone, also one at 390 x 844, named NAME-phone.png. */
const PHONE = { width: 390, height: 844 };
async function screenshot(page, file, phone = false) {
  await page.mouse.move(0, 0);
  await page.screenshot({ path: file, fullPage: true });
  if (!phone) return;
  const desktop = page.viewportSize();
  await page.setViewportSize(PHONE);
  await page.screenshot({ path: file.replace(/\.png$/, '-phone.png'), fullPage: true });
  await page.setViewportSize(desktop);
}

/* Responses with an error status that a step expects; any other is a
** problem the final step reports. */
const expected = [];
const expectAnswer = (pathname, status) => expected.push({ pathname, status });

/* The form's alert after a submission: waits for it to say something. */
async function alertOf(form) {
  const alert = form.locator('[role="alert"]');
  await alert.filter({ hasText: /./ }).waitFor();
  return text(alert);
}

/* The values of a form's visible fields, by name. */
const typed = (form) => form.evaluate((f) => Object.fromEntries(
  [...f.elements].filter((e) => e.name && e.type !== 'hidden').map((e) => [e.name, e.value])));

/* Whether the element is within the window, as an anchor scrolls it. */
const inView = (locator) => locator.evaluate((el) => {
  const r = el.getBoundingClientRect();
  return r.top >= -1 && r.top < window.innerHeight;
});

/* The <li> of the thread list whose title link reads title. */
const threadRow = (page, title) =>
  page.locator('ul.threads li').filter({ has: page.locator('a.title', { hasText: title }) });

/* ---- The walk through the forum ---------------------------------- */

const USER = 'alice';
const EMAIL = 'alice@example.org';
const PASSWORD = 'correct horse battery staple';
/* Markup in what people type must arrive as text, in the DOM as well. */
const TITLE = 'Tabs or spaces? <b>Both</b> & neither';
const CONTENT = 'I indent with tabs.\nAlign with spaces.';
const REPLY = 'Spaces, always.\n<i>Not italic</i> & not a tag.';
const EDITED_REPLY = 'Spaces, always. (Tabs at a pinch.)';
const SECOND = 'bob';
const SECOND_REPLY = 'Tabs, of course.';
const SPAM = 'Cheap watches, click here';
const MODERATED = 'Editors and their habits';
const MODERATOR = 'moderator';
const REASON = 'Selling watches in a thread about editors.';
const NEWS_TITLE = 'Anyone around?';
const NEWS_REPLIER = 'robert';

async function signUp(page, name) {
  await page.goto(`${BASE}/index`);  /* from the index, the forms return there */
  await loadsPage(page, () => page.locator('header').getByRole('link', { name: 'Sign up', exact: true }).click(),
    /\/signup$/);
  const form = page.locator('form[action="/api/signup"]');
  await form.locator('input[name="username"]').fill(name);
  await form.locator('input[name="email"]').fill(`${name}@example.org`);
  await form.locator('input[name="password1"]').fill(PASSWORD);
  await form.locator('input[name="password2"]').fill(PASSWORD);
  await loadsPage(page, () => form.getByRole('button', { name: 'Sign up' }).click(), /\/index$/);
  await checkLoggedInAs(page, name);
}

async function logInAs(page, name) {
  await page.goto(`${BASE}/index`);  /* from the index, the forms return there */
  await loadsPage(page, () => page.locator('header').getByRole('link', { name: 'Log in', exact: true }).click(),
    /\/login$/);
  const form = page.locator('form[action="/api/login"]');
  await form.locator('input[name="username"]').fill(name);
  await form.locator('input[name="password"]').fill(PASSWORD);
  await loadsPage(page, () => form.getByRole('button', { name: 'Log in' }).click(), /\/index$/);
  await checkLoggedInAs(page, name);
}

const logOut = (page) =>
  loadsPage(page, () => page.getByRole('button', { name: 'Log out' }).click(), /\/index$/);

/* The reply whose text contains text. */
const replyRow = (page, text) => page.locator('li.reply').filter({ hasText: text });

/* What the page says for each refusal, and the answers that lead to it. */
const UNREACHABLE = 'The forum cannot be reached right now. Please try again in a moment.';
/* A 503 with Retry-After is the forum's own: another process held the database. */
const BUSY = 'The forum is busy, try again in a moment.';
const REFUSALS = [
  [400, 'The forum did not accept one of the fields. Please check them.'],
  [403, 'The forum refused this. Your account may be suspended, or this is not yours to change.'],
  [404, 'This thread or post no longer exists.'],
  [413, 'This is too large to send.'],
  [429, 'Too many attempts. Please wait a minute and try again.'],
  [500, 'The forum failed to handle this. Please try again later.'],
  [502, UNREACHABLE],
  [503, UNREACHABLE],
  [503, BUSY, { 'Retry-After': '1' }],
  ['no answer', UNREACHABLE],
];
const MESSAGES_409 = 'This user name is taken, or looks like one that is. Please choose another.';
const RELATIVE = /^(just now|\d+ (minute|hour|day|month|year)s? ago)$/;
const UTC_LABEL = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/;

/* A time the page script has turned into "... ago", keeping the exact one. */
async function checkTime(time) {
  check(RELATIVE.test(await text(time)), `time reads "${await text(time)}"`);
  check(UTC_LABEL.test(await time.getAttribute('title')), `time's title is "${await time.getAttribute('title')}"`);
  check(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ$/.test(await time.getAttribute('datetime')), 'datetime attribute');
}

/* The texts of a list row's meta line, piece by piece. */
const metaOf = (row) => row.locator('.meta > span').allTextContents();

/* Logs in through the log-in form the page is on. */
async function logIn(page, urlPattern) {
  const form = page.locator('form[action="/api/login"]');
  await form.locator('input[name="username"]').fill(USER);
  await form.locator('input[name="password"]').fill(PASSWORD);
  await loadsPage(page, () => form.getByRole('button', { name: 'Log in' }).click(), urlPattern);
  await checkLoggedInAs(page, USER);
}

/* A thread page's reply form, beside its edit and delete forms. */
const replyForm = (page) =>
  page.locator('form[action="/api/post"]').filter({ has: page.locator('input[name="thread"]') });

/* Replies through the page's reply form; returns the reply's anchor. */
async function reply(page, content, urlPattern) {
  const form = replyForm(page);
  await form.locator('textarea[name="content"]').fill(content);
  await loadsPage(page, () => form.getByRole('button', { name: 'Reply' }).click(), urlPattern);
  const anchor = new URL(page.url()).hash.slice(1);
  const target = page.locator(':target');
  checkEqual(await target.getAttribute('id'), anchor, 'the reply the page is scrolled to');
  checkEqual(await target.locator('.post').textContent(), content, 'text of the reply at the anchor');
  check(await inView(target), `reply ${anchor} is out of view`);
  return anchor;
}

/* Failed forms without JavaScript, a row each: the page the form is on,
** the form, what is typed into it and the button that sends it; the forum
** answers with the status and its page again, the message in the form's
** alert line and every field as typed but the passwords. */
const FAILED_FORMS = [
  { what: 'sign-up, passwords that differ', member: false, page: () => '/signup', action: '/api/signup',
    fields: { username: 'Newcomer <b>&</b>', email: 'newcomer@example.org', password1: PASSWORD, password2: `${PASSWORD}!` },
    button: 'Sign up', status: 400, says: 'Password again: the two passwords differ.' },
  { what: 'log-in, a wrong password', member: false, page: () => '/login', action: '/api/login',
    fields: { username: USER, password: 'not the password' },
    button: 'Log in', status: 404, says: 'Wrong user name or password.' },
  { what: 'a new thread, a blank post', member: true, page: () => '/index', action: '/api/post',
    fields: { title: 'Kept <b>title</b> & all', content: '   ' },
    button: 'Start thread', status: 400, says: 'Text: please write something.' },
  { what: 'a new thread, U+202E in its title', member: true, page: () => '/index', action: '/api/post',
    fields: { title: 'Evil\u202Etitle', content: 'Some <i>text</i>.' },
    button: 'Start thread', status: 400, says: 'Title: at most 200 characters, no control or direction-changing characters.' },
  { what: 'a blank reply', member: true, page: (thread) => thread, action: '/api/post', reply: true,
    fields: { content: '  ' }, button: 'Reply', status: 400, says: 'Text: please write something.' },
  { what: 'a reply whose formatting passes its bound', member: true, page: (thread) => thread, action: '/api/post', reply: true,
    fields: { content: '>'.repeat(2000) + ' x' }, button: 'Reply', status: 422,
    says: "This text's formatting would make more than 18432 bytes of HTML (deep quotes, long lists or big tables). Please simplify it." },
  { what: 'a new address, a wrong current password', member: true, page: () => '/settings', action: '/api/email',
    fields: { password: 'not the password', email: 'alice.new@example.org' },
    button: 'Change the address', status: 403, says: 'The current password is wrong.' },
];

/* Sends each row's form from page p (a browser without JavaScript) and
** checks the forum's page it gets back; thread is the thread page the
** reply rows use. */
async function failForms(p, rows, thread) {
  for (const row of rows) {
    await p.goto(BASE + row.page(thread));
    const formOf = () => row.reply ? replyForm(p) : p.locator(`form[action="${row.action}"]`);
    for (const [name, value] of Object.entries(row.fields)) await formOf().locator(`[name="${name}"]`).fill(value);
    await loadsPage(p, () => formOf().getByRole('button', { name: row.button }).click(),
      new RegExp(`${row.action}$`), row.status);
    checkEqual(await text(formOf().locator('[role="alert"]')), row.says, `${row.what}: the message`);
    for (const [name, value] of Object.entries(row.fields))
      checkEqual(await formOf().locator(`[name="${name}"]`).inputValue(), name.startsWith('password') ? '' : value,
        `${row.what}: ${name} as typed`);
    checkEqual(await p.locator('header .me').count(), row.member ? 1 : 0, `${row.what}: the header's member`);
  }
}

async function walk(page, context, opts) {
  let threadPath = '';

  await step('a visitor sees the newest threads with log-in and sign-up links', async () => {
    const answer = await page.goto(`${BASE}/index`);
    checkEqual(answer.status(), 200, 'status of /index');
    checkEqual(await text(page.locator('main h1')), 'Newest threads', 'heading');
    check(await threadRow(page, 'Welcome to the forum').count() === 1, 'the welcome thread is not listed');
    checkEqual(await page.locator('input[name="title"]').count(), 0, 'thread forms for a visitor');
    await checkLoggedOut(page, context);
  });

  await step('"/" shows the newest threads too', async () => {
    const answer = await page.goto(`${BASE}/`);
    checkEqual(answer.status(), 200, 'status of /');
    checkEqual(await text(page.locator('main h1')), 'Newest threads', 'heading');
    check(await threadRow(page, 'Welcome to the forum').count() === 1, 'the welcome thread is not listed');
  });

  await step('a GET form with a space, quotes and "Ärger" in its query gets its page', async () => {
    await page.goto(`${BASE}/index`);
    /* A search box as a browser sends it: the query percent-encoded, a space as "+". */
    await page.evaluate(() => {
      const form = document.createElement('form');
      form.method = 'get';
      form.action = '/index';
      form.id = 'query-probe';
      const q = document.createElement('input');
      q.name = 'q';
      q.value = '"two words" Ärger';
      form.append(q);
      document.body.append(form);
    });
    await loadsPage(page, () => page.locator('#query-probe').evaluate((f) => f.submit()),
      /\/index\?q=%22two\+words%22\+%C3%84rger$/);
    checkEqual(await text(page.locator('main h1')), 'Newest threads', 'heading');
  });

  await step('an unknown page and an unknown thread answer 404 with a way back', async () => {
    for (const [url, heading] of [['/nowhere', 'Page not found'], ['/thread?id=99999', 'Thread not found']]) {
      expectAnswer(new URL(BASE + url).pathname, 404);
      const answer = await page.goto(BASE + url);
      checkEqual(answer.status(), 404, `status of ${url}`);
      checkEqual(await text(page.locator('main h1')), heading, `heading of ${url}`);
      await loadsPage(page, () => page.getByRole('link', { name: 'See the newest threads' }).click(), /\/index$/);
    }
  });

  await step('the browser refuses a sign-up that breaks a rule', async () => {
    await loadsPage(page, () => page.getByRole('link', { name: 'Sign up', exact: true }).click(), /\/signup$/);
    const form = page.locator('form[action="/api/signup"]');
    const sent = [];
    const onRequest = (r) => { if (new URL(r.url()).pathname === '/api/signup') sent.push(r.method()); };
    page.on('request', onRequest);
    try {
      /* A name with a space at its end, and a password shorter than any of
      ** 8 bytes can be (a UTF-16 unit, which minlength counts, is 3 bytes
      ** at most). */
      for (const [field, bad, flag] of [['username', `${USER} `, 'patternMismatch'],
                                        ['password1', PASSWORD.slice(0, 2), 'tooShort']]) {
        await form.locator('input[name="username"]').fill(USER);
        await form.locator('input[name="email"]').fill(EMAIL);
        await form.locator('input[name="password1"]').fill(PASSWORD);
        await form.locator('input[name="password2"]').fill(PASSWORD);
        const input = form.locator(`input[name="${field}"]`);
        await input.fill(bad);
        /* The browser fires "invalid" on the field when it stops the submission. */
        await input.evaluate((el) => {
          window.refusedField = '';
          el.addEventListener('invalid', () => { window.refusedField = el.name; }, { once: true });
        });
        await form.getByRole('button', { name: 'Sign up' }).click();
        checkEqual(await page.evaluate(() => window.refusedField), field, `field the browser refused for "${bad}"`);
        check(await input.evaluate((el, f) => el.validity[f], flag), `${field} "${bad}" is not ${flag}`);
      }
    } finally {
      page.off('request', onRequest);
    }
    checkEqual(sent.length, 0, 'sign-up requests sent');
    check(/\/signup$/.test(page.url()), `left the sign-up page for ${page.url()}`);
  });

  await step('a password is bounded in bytes, as the forum counts it, by its label, the browser and the page', async () => {
    const form = page.locator('form[action="/api/signup"]');
    checkEqual(await text(form.locator('label', { has: page.locator('input[name="password1"]') }).locator('.limit')),
      '(8 to 1024 bytes)', 'the password\'s label');
    /* The test answers what the page sends, so that nobody signs up. */
    const sent = [];
    await page.route(`${BASE}/api/signup`, (route) => {
      sent.push(route.request().url());
      return route.fulfill({ status: 409, body: '' });
    });
    const A = '\u00e4';
    try {
      /* 10 bytes in 5 characters pass as they pass the forum; 6 bytes, and
      ** 1,200 bytes in 600 characters (within maxlength), do not. */
      for (const [password, said] of [[A.repeat(5), MESSAGES_409],
                                      [A.repeat(3), 'Password: at least 8 bytes.'],
                                      [A.repeat(600), 'Password: at most 1024 bytes.']]) {
        await form.locator('input[name="username"]').fill(USER);
        await form.locator('input[name="email"]').fill(EMAIL);
        for (const name of ['password1', 'password2']) await form.locator(`input[name="${name}"]`).fill(password);
        check(await form.evaluate((f) => f.checkValidity()), `the browser refuses ${password.length} \u00e4`);
        if (said === MESSAGES_409) expectAnswer('/api/signup', 409);
        await form.locator('[role="alert"]').evaluate((el) => { el.textContent = ''; });
        await form.getByRole('button', { name: 'Sign up' }).click();
        checkEqual(await alertOf(form), said, `what the page says of ${password.length} \u00e4`);
      }
    } finally {
      await page.unroute(`${BASE}/api/signup`);
    }
    checkEqual(sent.length, 1, 'sign-ups the page sent');
  });

  await step('sign up', async () => {
    await loadsPage(page, () => page.getByRole('link', { name: 'Sign up', exact: true }).click(), /\/signup$/);
    checkEqual(await text(page.locator('main h1')), 'Sign up', 'heading');
    const form = page.locator('form[action="/api/signup"]');
    await form.locator('input[name="username"]').fill(USER);
    await form.locator('input[name="email"]').fill(EMAIL);
    await form.locator('input[name="password1"]').fill(PASSWORD);
    await form.locator('input[name="password2"]').fill(PASSWORD);
    await loadsPage(page, () => form.getByRole('button', { name: 'Sign up' }).click(), /\/index$/);
    await checkLoggedInAs(page, USER);
    checkEqual(await page.locator('form[action="/api/post"] input[name="title"]').count(), 1, 'thread forms');
  });

  await step('log out', async () => {
    await loadsPage(page, () => page.getByRole('button', { name: 'Log out' }).click(), /\/index$/);
    await checkLoggedOut(page, context);
    checkEqual(await page.locator('input[name="title"]').count(), 0, 'thread forms after logging out');
  });

  await step('sign-up failures are told in the form, with what was typed kept', async () => {
    await loadsPage(page, () => page.getByRole('link', { name: 'Sign up', exact: true }).click(), /\/signup$/);
    const form = page.locator('form[action="/api/signup"]');
    const fill = async (name, pass2) => {
      await form.locator('input[name="username"]').fill(name);
      await form.locator('input[name="email"]').fill(EMAIL);
      await form.locator('input[name="password1"]').fill(PASSWORD);
      await form.locator('input[name="password2"]').fill(pass2);
      return { username: name, email: EMAIL, password1: PASSWORD, password2: pass2 };
    };
    /* The two passwords differ: the page says so without asking the forum. */
    const sent = [];
    const onRequest = (r) => { if (new URL(r.url()).pathname === '/api/signup') sent.push(r.url()); };
    page.on('request', onRequest);
    let kept = await fill('bob', `${PASSWORD}!`);
    await form.getByRole('button', { name: 'Sign up' }).click();
    checkEqual(await alertOf(form), 'Password again: the two passwords differ.', 'message for different passwords');
    page.off('request', onRequest);
    checkEqual(sent.length, 0, 'sign-ups sent with different passwords');
    checkEqual(JSON.stringify(await typed(form)), JSON.stringify(kept), 'fields after the refusal');
    /* A taken name, in other letter case: the forum answers 409. */
    expectAnswer('/api/signup', 409);
    kept = await fill(USER.toUpperCase(), PASSWORD);
    await form.getByRole('button', { name: 'Sign up' }).click();
    checkEqual(await alertOf(form), 'This user name is taken, or looks like one that is. Please choose another.', 'message for a taken name');
    checkEqual(JSON.stringify(await typed(form)), JSON.stringify(kept), 'fields after the 409');
    check(/\/signup$/.test(page.url()), `left the sign-up page for ${page.url()}`);
  });

  await step('a wrong password is told in the log-in form, with what was typed kept', async () => {
    await loadsPage(page, () => page.locator('header').getByRole('link', { name: 'Log in', exact: true }).click(),
      /\/login$/);
    const form = page.locator('form[action="/api/login"]');
    await form.locator('input[name="username"]').fill(USER);
    await form.locator('input[name="password"]').fill('not the password');
    expectAnswer('/api/login', 404);
    await form.getByRole('button', { name: 'Log in' }).click();
    checkEqual(await alertOf(form), 'Wrong user name or password.', 'message for a wrong password');
    checkEqual(JSON.stringify(await typed(form)), JSON.stringify({ username: USER, password: 'not the password' }),
      'fields after the 404');
    await screenshot(page, path.join(opts.out, 'forum-login-failed.png'), true);
  });

  await step('log in', async () => {
    await page.reload();
    checkEqual(await text(page.locator('main h1')), 'Log in', 'heading');
    await logIn(page, /\/index$/);
  });

  await step('the thread form counts near its limit and refuses a blank title', async () => {
    const form = page.locator('form[action="/api/post"]');
    const title = form.locator('input[name="title"]');
    const limit = form.locator('label', { has: page.locator('input[name="title"]') }).locator('.limit');
    checkEqual(await text(limit), '(up to 200 characters)', 'limit of the title');
    /* maxlength counts UTF-16 units, up to two a character: twice the limit. */
    checkEqual(await title.getAttribute('maxlength'), '400', 'maxlength of the title');
    await title.fill('x'.repeat(170));
    checkEqual(await text(limit), '(170 of 200 characters)', 'count near the limit');
    await title.fill('   ');
    checkEqual(await text(limit), '(up to 200 characters)', 'limit after clearing');
    await form.locator('textarea[name="content"]').fill(CONTENT);
    await form.getByRole('button', { name: 'Start thread' }).click();
    checkEqual(await alertOf(form), 'Title: please give the thread a title.', 'message for a blank title');
    checkEqual(await form.locator('textarea[name="content"]').inputValue(), CONTENT, 'text kept');
  });

  await step('start a thread', async () => {
    const form = page.locator('form[action="/api/post"]');
    await form.locator('input[name="title"]').fill(TITLE);
    await form.locator('textarea[name="content"]').fill(CONTENT);
    await loadsPage(page, () => form.getByRole('button', { name: 'Start thread' }).click(),
      /\/thread\?id=\d+$/);
    threadPath = new URL(page.url()).pathname + new URL(page.url()).search;
    const heading = page.locator('article h1');
    checkEqual(await text(heading), TITLE, 'thread title');
    checkEqual(await heading.locator('b').count(), 0, 'elements made from the title');
    checkEqual(await page.locator('article .post').textContent(), CONTENT, 'thread text');
    checkEqual((await metaOf(page.locator('article')))[0], `by ${USER}`, 'thread author');
    await checkTime(page.locator('article .meta time'));
  });

  await step('the index lists the new thread first', async () => {
    await loadsPage(page, () => page.getByRole('link', { name: 'Newest' }).click(), /\/index$/);
    const first = page.locator('ul.threads li').first();
    checkEqual(await text(first.locator('a.title')), TITLE, 'first title on the index');
    checkEqual(await first.locator('a.title').getAttribute('href'), threadPath, 'link of the first thread');
    const meta = await metaOf(first);
    checkEqual(meta.slice(0, 2).join(' | '), `by ${USER} | 0 replies`, 'author and reply count on the index');
    check(/^last post by alice /.test(meta[2]), `last post on the index: ${meta[2]}`);
    await checkTime(first.locator('time'));
    check(await threadRow(page, 'Welcome to the forum').count() === 1, 'the welcome thread left the index');
  });

  await step('the hot page lists the new thread', async () => {
    await loadsPage(page, () => page.getByRole('link', { name: 'Hot' }).click(), /\/hot$/);
    checkEqual(await text(page.locator('main h1')), 'Hot threads', 'heading');
    checkEqual(await threadRow(page, TITLE).count(), 1, 'rows of the new thread on the hot page');
  });

  await step('open the thread from the hot page', async () => {
    await loadsPage(page, () => threadRow(page, TITLE).locator('a.title').click(), /\/thread\?id=\d+$/);
    checkEqual(new URL(page.url()).search, new URL(BASE + threadPath).search, 'thread opened');
    checkEqual(await text(page.locator('article h1')), TITLE, 'thread title');
    checkEqual(await page.locator('li.reply').count(), 0, 'replies before replying');
  });

  await step('reply and land on the reply', async () => {
    const form = replyForm(page);
    checkEqual(await form.locator('input[name="thread"]').getAttribute('value'),
      new URL(BASE + threadPath).searchParams.get('id'), 'thread field of the reply form');
    await reply(page, REPLY, new RegExp(`${threadPath.replace('?', '\\?')}&page=1#reply-\\d+$`));
    const replies = page.locator('li.reply');
    checkEqual(await replies.count(), 1, 'replies');
    checkEqual(await replies.locator('.post').textContent(), REPLY, 'reply text');
    checkEqual(await replies.locator('i').count(), 0, 'elements made from the reply');
    check(new RegExp(`^${USER} wrote `).test(await text(replies.locator('.meta'))), 'reply author');
    await checkTime(replies.locator('time'));
    await screenshot(page, path.join(opts.out, 'forum-thread.png'), true);
  });

  await step('reply failures are told in the form, with the text kept', async () => {
    const form = replyForm(page);
    const content = form.locator('textarea[name="content"]');
    /* Fewer units than maxlength, one character more than the forum takes. */
    const long = `${'w'.repeat(25)}\n`.repeat(115) + 'w'.repeat(11);
    const sent = [];
    const onRequest = (r) => { if (new URL(r.url()).pathname === '/api/post') sent.push(r.url()); };
    page.on('request', onRequest);
    await content.fill(long);
    await form.getByRole('button', { name: 'Reply' }).click();
    checkEqual(await alertOf(form),
      'Text: at most 3000 characters (this has 3001).', 'message for a long reply');
    page.off('request', onRequest);
    checkEqual(sent.length, 0, 'replies sent past the limit');
    checkEqual(await content.inputValue(), long, 'text kept');
    /* The answers a post can get from the forum or from the proxy in front
    ** of it (413, 429, 502 and a bare 503 come from nginx, which this test
    ** does not run; a 403 needs a suspended account, the forum's 503 with
    ** Retry-After another process holding its database file): the test
    ** answers the form's request itself, so that each message is seen next
    ** to the text. */
    const draft = 'A reply the forum does not take.';
    await content.fill(draft);
    for (const [status, message, headers] of REFUSALS) {
      await page.route(`${BASE}/api/post`, (route) =>
        status === 'no answer' ? route.abort('connectionrefused') : route.fulfill({ status, headers, body: '' }));
      if (status === 'no answer') expected.push({ pathname: '/api/post', failed: true });
      else expectAnswer('/api/post', status);
      await form.locator('[role="alert"]').evaluate((el) => { el.textContent = ''; });
      await form.getByRole('button', { name: 'Reply' }).click();
      const answered = headers ? `${status} with Retry-After` : status;
      checkEqual(await alertOf(form), message, `message for ${answered}`);
      checkEqual(await content.inputValue(), draft, `text kept after ${answered}`);
      await page.unroute(`${BASE}/api/post`);
    }
    check(await form.getByRole('button', { name: 'Reply' }).isEnabled(), 'the reply button stays usable');
  });

  await step('the index counts the reply', async () => {
    await loadsPage(page, () => page.getByRole('link', { name: 'Newest' }).click(), /\/index$/);
    checkEqual((await metaOf(threadRow(page, TITLE)))[1], '1 reply', 'reply count of the thread on the index');
    await screenshot(page, path.join(opts.out, 'forum-index.png'), true);
  });

  await step('a reply brings its thread to the top of the newest threads', async () => {
    const answer = await page.request.post(`${BASE}/api/post`, { form: { title: 'A newer thread', content: 'Hello.' } });
    checkEqual(answer.status(), 200, 'status after starting a thread');
    await page.reload();
    checkEqual(await text(page.locator('ul.threads li a.title').first()), 'A newer thread', 'first thread');
    await loadsPage(page, () => threadRow(page, TITLE).locator('a.title').click(), /\/thread\?id=\d+$/);
    await reply(page, 'Bringing this up again.', /&page=1#reply-\d+$/);
    await loadsPage(page, () => page.getByRole('link', { name: 'Newest' }).click(), /\/index$/);
    checkEqual(await text(page.locator('ul.threads li a.title').first()), TITLE, 'first thread after the reply');
    const meta = await metaOf(threadRow(page, TITLE));
    checkEqual(meta[1], '2 replies', 'reply count');
  });

  await step('the 21st reply lands on page 2, at the reply', async () => {
    const id = new URL(BASE + threadPath).searchParams.get('id');
    for (let i = 3; i <= 20; i++) {
      const answer = await page.request.post(`${BASE}/api/post`, { form: { thread: id, content: `Reply ${i}` } });
      checkEqual(answer.status(), 200, `status after reply ${i}`);
    }
    await page.goto(BASE + threadPath);
    checkEqual(await page.locator('li.reply').count(), 20, 'replies on page 1');
    const anchor = await reply(page, 'The twenty-first reply.', new RegExp(`${threadPath.replace('?', '\\?')}&page=2#reply-\\d+$`));
    checkEqual(await text(page.locator('.pager > span').first()), 'Page 2 of 2', 'pager');
    checkEqual(await page.locator('li.reply').count(), 1, 'replies on page 2');
    /* Another reply from the very page it lands on. */
    const next = await reply(page, 'And a twenty-second.', /&page=2#reply-\d+$/);
    check(next !== anchor, 'the second reply has its own anchor');
    checkEqual(await page.locator('li.reply').count(), 2, 'replies on page 2 after another');
  });

  await step('a reply lands at itself on a long last page, sent from that page or from page 1', async () => {
    const back = page.url();
    const id = new URL(BASE + threadPath).searchParams.get('id');
    const tall = Array.from({ length: 12 }, (_, k) => `Paragraph ${k + 1} of a long reply.`).join('\n\n');
    for (let i = 1; i <= 6; i++) await page.request.post(`${BASE}/api/post`, { form: { thread: id, content: tall } });
    /* From the last page the answer is the page the form is on, which the
    ** page script loads again; from page 1 it is another page. */
    for (const from of [`${threadPath}&page=2`, threadPath]) {
      await page.goto(BASE + from);
      await reply(page, `Sent from ${from}.`, new RegExp(`${threadPath.replace('?', '\\?')}&page=2#reply-\\d+$`));
      check(await page.evaluate(() => window.scrollY) > 1000, `sent from ${from}, the page is not scrolled to the reply`);
    }

    /* A list in a reply is a list, not rows like the replies it sits among. */
    await page.request.post(`${BASE}/api/post`, { form: { thread: id, content: '- one\n- two\n  - nested\n\n1. first\n2. second' } });
    await page.goto(`${BASE}${threadPath}&page=2`);
    const card = (el) => { const s = getComputedStyle(el); return [s.borderTopWidth, s.borderTopLeftRadius, s.backgroundColor]; };
    const items = page.locator('li.reply .post li');
    checkEqual(await items.count(), 5, 'list items in the reply');
    for (const item of await items.all()) {
      checkEqual(JSON.stringify(await item.evaluate(card)), JSON.stringify(['0px', '0px', 'rgba(0, 0, 0, 0)']),
        `the style of the list item "${await text(item)}"`);
    }
    checkEqual(JSON.stringify(await page.locator('li.reply').last().evaluate(card)),
      JSON.stringify(['1px', '8px', 'rgb(255, 255, 255)']), 'the style of the reply holding the list');
    /* Its bullets are those of a list in an opening post, not of a list
    ** inside another. */
    const bullets = await page.locator('li.reply .post ul li').evaluateAll((all) => all.map((el) => getComputedStyle(el).listStyleType));
    checkEqual(JSON.stringify(bullets), JSON.stringify(['disc', 'disc', 'circle']), 'the bullets of the list items');
    /* Typed text is plain, in a label that is bold. */
    const box = replyForm(page).locator('textarea[name="content"]');
    checkEqual(await box.evaluate((el) => getComputedStyle(el).fontWeight), '400', 'the weight of typed text');
    checkEqual(await box.evaluate((el) => getComputedStyle(el.closest('label')).fontWeight), '600', 'the weight of the label');
    await page.goto(back);
  });

  await step('log-in from a thread returns to it', async () => {
    const back = page.url().replace(/#.*$/, '');
    await loadsPage(page, () => page.getByRole('button', { name: 'Log out' }).click(), /\/index$/);
    await page.goto(back);
    await loadsPage(page, () => page.getByRole('link', { name: 'Log in', exact: true }).first().click(),
      /\/login\?next=\/thread\?id=\d+;page=2$/);
    await logIn(page, new RegExp(`${back.replace(/[?]/g, '\\?')}$`));
  });

  await step('a reply typed after the session ended elsewhere survives the log-in', async () => {
    const back = page.url();
    /* Another tab logs out: the cookie is cleared for every tab. */
    await page.request.get(`${BASE}/api/logout`);
    const draft = 'Typed while logged out elsewhere.';
    const form = replyForm(page);
    await form.locator('textarea[name="content"]').fill(draft);
    await loadsPage(page, () => form.getByRole('button', { name: 'Reply' }).click(), /\/login\?next=\/thread/);
    await logIn(page, new RegExp(`${back.replace(/[?]/g, '\\?')}$`));
    checkEqual(await replyForm(page).locator('textarea[name="content"]').inputValue(), draft,
      'the reply kept through the log-in');
    await reply(page, draft, /&page=2#reply-\d+$/);
  });

  await step('nothing scrolls sideways on a 390-pixel phone with the longest texts', async () => {
    /* The longest name, title and posts the rules allow, one word each. */
    const name = 'W'.repeat(32);
    await page.request.get(`${BASE}/api/logout`);
    let answer = await page.request.post(`${BASE}/api/signup`, {
      form: { username: name, email: `${'m'.repeat(240)}@example.org`, password1: PASSWORD, password2: PASSWORD } });
    checkEqual(answer.status(), 200, 'status after the long sign-up');
    answer = await page.request.post(`${BASE}/api/post`, { form: { title: 'W'.repeat(200), content: 'W'.repeat(3000) } });
    const longThread = new URL(answer.url()).pathname + new URL(answer.url()).search;
    const id = new URL(answer.url()).searchParams.get('id');
    await page.request.post(`${BASE}/api/post`, { form: { thread: id, content: `https://example.org/${'w'.repeat(2900)}` } });
    await page.request.post(`${BASE}/api/post`, { form: { thread: id, content: `| ${'W'.repeat(1000)} | b |\n|---|---|\n| c | d |\n\n\`\`\`\n${'W'.repeat(1000)}\n\`\`\`` } });
    await page.request.post(`${BASE}/api/post`, { form: { thread: new URL(BASE + threadPath).searchParams.get('id'), content: 'W'.repeat(3000) } });
    await page.setViewportSize(PHONE);
    expectAnswer('/nowhere', 404);
    for (const url of ['/index', '/hot', longThread, `${threadPath}&page=2`, '/nowhere']) {
      await page.goto(BASE + url);
      const [scroll, width] = await page.evaluate(() =>
        [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
      check(scroll <= width, `${url} is ${scroll} pixels wide on a ${width}-pixel screen`);
    }
    checkEqual(await text(page.locator('header .me')), `Logged in as ${name}`, 'the long name in the bar');
    await page.setViewportSize({ width: 1000, height: 760 });
  });

  await step('with JavaScript off the forms still post', async () => {
    const browser = await launchBrowser();
    try {
      const plain = await browser.newContext({ javaScriptEnabled: false, viewport: { width: 1000, height: 760 } });
      const p = await plain.newPage();
      p.setDefaultTimeout(STEP_TIMEOUT_MS);
      await p.goto(`${BASE}/login`);
      await logIn(p, /\/index$/);
      await p.goto(BASE + threadPath);
      const time = p.locator('article time');
      check(UTC_LABEL.test(await text(time)), `without the script a time reads "${await text(time)}"`);
      const form = replyForm(p);
      await form.locator('textarea[name="content"]').fill('Posted without JavaScript.');
      await loadsPage(p, () => form.getByRole('button', { name: 'Reply' }).click(), /&page=2#reply-\d+$/);
      const anchor = new URL(p.url()).hash.slice(1);
      checkEqual(await p.locator(`li[id="${anchor}"] .post`).textContent(), 'Posted without JavaScript.',
        'the reply at the anchor the forum answered');
    } finally {
      await browser.close();
    }
  });

  await step('with JavaScript off a failed form comes back on the forum\'s page with what was typed', async () => {
    const browser = await launchBrowser();
    try {
      const plain = await browser.newContext({ javaScriptEnabled: false, viewport: { width: 1000, height: 760 } });
      const p = await plain.newPage();
      p.setDefaultTimeout(STEP_TIMEOUT_MS);
      await failForms(p, FAILED_FORMS.filter((row) => !row.member), threadPath);
      await p.goto(`${BASE}/login`);
      await logIn(p, /\/index$/);
      await failForms(p, FAILED_FORMS.filter((row) => row.member), threadPath);
    } finally {
      await browser.close();
    }
  });

  await step('log out, and the thread offers no reply form', async () => {
    await page.goto(`${BASE}/index`);
    await loadsPage(page, () => page.getByRole('button', { name: 'Log out' }).click(), /\/index$/);
    await checkLoggedOut(page, context);
    await loadsPage(page, () => threadRow(page, TITLE).locator('a.title').click(), /\/thread\?id=\d+$/);
    checkEqual(await page.locator('form[action="/api/post"]').count(), 0, 'reply forms for a visitor');
    checkEqual(await page.locator('li.reply .post').first().textContent(), REPLY, 'reply shown to a visitor');
  });

  /* Moderation in a thread of its own, away from the long one above. */
  await step('a member starts a thread and replies in it', async () => {
    await logInAs(page, USER);
    const form = page.locator('form[action="/api/post"]');
    await form.locator('input[name="title"]').fill(MODERATED);
    await form.locator('textarea[name="content"]').fill(CONTENT);
    await loadsPage(page, () => form.getByRole('button', { name: 'Start thread' }).click(), /\/thread\?id=\d+$/);
    await reply(page, REPLY, /&page=1#reply-\d+$/);
    await logOut(page);
  });

  await step('a second member replies, sees Edit only on that reply, and posts spam', async () => {
    await signUp(page, SECOND);
    await loadsPage(page, () => threadRow(page, MODERATED).locator('a.title').click(), /\/thread\?id=\d+$/);
    checkEqual(await page.getByRole('link', { name: 'Edit' }).count(), 0, 'Edit links on the posts of others');
    checkEqual(await page.locator('summary', { hasText: 'Delete' }).count(), 0, 'Delete on the posts of others');
    await reply(page, SECOND_REPLY, /&page=1#reply-\d+$/);
    checkEqual(await page.getByRole('link', { name: 'Edit' }).count(), 1, 'Edit links for the second member');
    checkEqual(await replyRow(page, SECOND_REPLY).getByRole('link', { name: 'Edit' }).count(), 1,
      'Edit on the own reply');
    await loadsPage(page, () => page.getByRole('link', { name: 'Newest' }).click(), /\/index$/);
    const thread = page.locator('form[action="/api/post"]');
    await thread.locator('input[name="title"]').fill(SPAM);
    await thread.locator('textarea[name="content"]').fill('Visit my shop.');
    await loadsPage(page, () => thread.getByRole('button', { name: 'Start thread' }).click(), /\/thread\?id=\d+$/);
    await logOut(page);
  });

  await step('a member edits her reply, filled in, and sees "edited"', async () => {
    await logInAs(page, USER);
    await loadsPage(page, () => threadRow(page, MODERATED).locator('a.title').click(), /\/thread\?id=\d+$/);
    checkEqual(await replyRow(page, SECOND_REPLY).getByRole('link', { name: 'Edit' }).count(), 0,
      "Edit on the other member's reply");
    checkEqual(await page.getByRole('link', { name: 'Edit' }).count(), 2, 'Edit on the own thread and reply');
    const mine = replyRow(page, 'Spaces, always.');
    await loadsPage(page, () => mine.getByRole('link', { name: 'Edit' }).click(), /&edit=\d+#reply-\d+$/);
    const form = page.locator('form[action="/api/post"]').filter({ has: page.locator('input[name="edit_reply"]') });
    const field = form.locator('textarea[name="content"]');
    checkEqual(await field.inputValue(), REPLY, 'the edit form, filled in');
    checkEqual(await field.getAttribute('maxlength'), '6000', 'the edit form\'s limit');
    /* The edit form keeps the rules of a new post. */
    await field.fill(' ');
    await form.getByRole('button', { name: 'Save' }).click();
    checkEqual(await alertOf(form), 'Text: please write something.', 'message for an empty edit');
    await field.fill(EDITED_REPLY);
    await loadsPage(page, () => form.getByRole('button', { name: 'Save' }).click(),
      /\/thread\?id=\d+&page=1#reply-\d+$/);
    const edited = replyRow(page, EDITED_REPLY);
    checkEqual(await edited.count(), 1, 'the edited reply');
    checkEqual(`#${await edited.getAttribute('id')}`, new URL(page.url()).hash, 'the reply landed on');
    check(/, edited (just now|\d+ \w+ ago)$/.test(await text(edited.locator('.meta'))),
      `the "edited" note: ${await text(edited.locator('.meta'))}`);
    await checkTime(edited.locator('.meta time').last());
    checkEqual(await page.locator('li.reply', { hasText: REPLY.split('\n')[1] }).count(), 0, 'the old text');
  });

  await step('she deletes it after confirming; its place stays', async () => {
    const mine = replyRow(page, EDITED_REPLY);
    const confirm = mine.getByRole('button', { name: 'Delete this reply' });
    check(!(await confirm.isVisible()), 'the delete button shows before Delete is opened');
    await mine.locator('summary', { hasText: 'Delete' }).click();
    check(await confirm.isVisible(), 'the delete button after opening Delete');
    await loadsPage(page, () => confirm.click(), /\/thread\?id=\d+&page=1#reply-\d+$/);
    const replies = page.locator('li.reply');
    checkEqual(await replies.count(), 2, 'replies after deleting one');
    checkEqual(await text(replies.first()), 'This reply was deleted.', 'the deleted reply\'s place');
    checkEqual(await page.locator(':target').getAttribute('id'), await replies.first().getAttribute('id'),
      'the place the page shows');
    checkEqual(await page.locator('li.reply', { hasText: EDITED_REPLY }).count(), 0, 'the deleted text');
    checkEqual(await replyRow(page, SECOND_REPLY).count(), 1, "the other member's reply");
    await loadsPage(page, () => page.getByRole('link', { name: 'Newest' }).click(), /\/index$/);
    checkEqual((await metaOf(threadRow(page, MODERATED)))[1], '1 reply', 'the reply count after deleting');
    await logOut(page);
  });

  await step('a member made moderator deletes the spam thread', async () => {
    await signUp(page, MODERATOR);
    /* The README's command, run by the operator while the forum runs. */
    execFileSync('sqlite3', ['forum.db', `UPDATE Users SET moderator = 1 WHERE username = '${MODERATOR}'`],
      { cwd: forum.dir });
    await loadsPage(page, () => threadRow(page, SPAM).locator('a.title').click(), /\/thread\?id=\d+$/);
    const spamPath = new URL(page.url()).pathname + new URL(page.url()).search;
    const article = page.locator('article');
    await article.locator('summary', { hasText: 'Delete' }).click();
    await loadsPage(page, () => article.getByRole('button', { name: 'Delete this thread' }).click(), /\/index$/);
    checkEqual(await threadRow(page, SPAM).count(), 0, 'the spam thread on the index');
    check(await threadRow(page, MODERATED).count() === 1, 'the other thread left the index');
    await loadsPage(page, () => page.getByRole('link', { name: 'Hot' }).click(), /\/hot$/);
    checkEqual(await threadRow(page, SPAM).count(), 0, 'the spam thread on the hot page');
    /* Its number stays its own, and its address says what became of it. */
    expectAnswer('/thread', 410);
    await loadsPage(page, () => page.goto(BASE + spamPath), /\/thread\?id=\d+$/, 410);
    checkEqual(await text(page.locator('main h1')), 'This thread was deleted', 'the spam thread\'s page');
  });

  await step('a member reports a reply and sees it reported in its place', async () => {
    await logOut(page);
    await logInAs(page, USER);
    await loadsPage(page, () => threadRow(page, MODERATED).locator('a.title').click(), /\/thread\?id=\d+$/);
    checkEqual(await page.locator('article summary', { hasText: 'Report' }).count(), 0, 'Report on her own thread');
    const spam = replyRow(page, SECOND_REPLY);
    const form = spam.locator('form').filter({ has: page.locator('textarea[name="reason"]') });
    check(!(await form.isVisible()), 'the report form shows before Report is opened');
    await spam.locator('summary', { hasText: 'Report' }).click();
    const reason = form.locator('textarea[name="reason"]');
    await reason.fill(' ');
    await form.getByRole('button', { name: 'Send report' }).click();
    checkEqual(await alertOf(form), 'Reason: please say what is wrong.', 'message for a blank reason');
    await reason.fill(REASON);
    await loadsPage(page, () => form.getByRole('button', { name: 'Send report' }).click(), /&page=1#reply-\d+$/);
    checkEqual(await text(replyRow(page, SECOND_REPLY).locator('.done')),
      'You reported this; the moderators will look at it.', 'the report in its place');
    checkEqual(await text(page.locator('#notice')), 'Thank you: the moderators will look at this post', 'the notice');
    await page.reload();
    checkEqual(await page.locator('#notice').count(), 0, 'the notice after it was shown');
  });

  await step('a moderator finds the report at /moderation and deletes the reply from there', async () => {
    await logOut(page);
    await logInAs(page, MODERATOR);
    await loadsPage(page, () => page.locator('header').getByRole('link', { name: 'Moderation (1 report)' }).click(),
      /\/moderation$/);
    const report = page.locator('li.reply').filter({ hasText: REASON });
    checkEqual(await report.count(), 1, 'rows of the report');
    checkEqual(await text(report.locator('div.post > p')), SECOND_REPLY, 'the reported text, formatted as in its thread');
    const meta = await text(report.locator('.meta'));
    check(meta.startsWith(`Reply by ${SECOND}`) && meta.includes(`reported by ${USER}`), `the report's line: ${meta}`);
    await report.locator('summary', { hasText: 'Delete the reply' }).click();
    await loadsPage(page, () => report.getByRole('button', { name: 'Delete this reply' }).click(), /\/moderation$/);
    checkEqual(await text(page.locator('#notice')), 'The reply is deleted', 'the notice');
    checkEqual(await page.locator('li.reply').filter({ hasText: REASON }).count(), 0, 'the report after acting on it');
    checkEqual(await text(page.locator('#reports + p')), 'No open reports.', 'the open reports');
    check((await text(page.locator('#log + ul li').first())).includes(`deleted reply`) &&
      (await text(page.locator('#log + ul li').first())).endsWith(`by ${SECOND}`), 'the log\'s newest line');
    await screenshot(page, path.join(opts.out, 'forum-moderation.png'), true);
  });

  await step('the moderator suspends the author from the member page and sees the notice', async () => {
    const search = page.locator('form[action="/moderation"]');
    await search.locator('input[name="q"]').fill(SECOND.slice(0, 2));
    await loadsPage(page, () => search.getByRole('button', { name: 'Search' }).click(), /\/moderation\?q=bo&?$/);
    const row = page.locator('#members + form + ul > li').filter({ has: page.getByRole('link', { name: SECOND, exact: true }) });
    checkEqual(await row.count(), 1, 'the author in the members list');
    await loadsPage(page, () => row.getByRole('link', { name: SECOND, exact: true }).click(),
      new RegExp(`/user\\?name=${SECOND}$`));
    checkEqual(await text(page.locator('main h1')), SECOND, 'the member page');
    const facts = page.locator('dl.facts');
    checkEqual(await text(facts.locator('dt:has-text("Standing") + dd')), 'in good standing', 'standing before');
    await page.locator('summary', { hasText: 'Suspend' }).click();
    await loadsPage(page, () => page.getByRole('button', { name: `Suspend ${SECOND}` }).click(),
      new RegExp(`/user\\?name=${SECOND}$`));
    checkEqual(await text(page.locator('#notice')), `${SECOND} is suspended`, 'the notice');
    checkEqual(await text(facts.locator('dt:has-text("Standing") + dd')), 'suspended', 'standing after');
    checkEqual(await page.locator('summary', { hasText: 'Reinstate' }).count(), 1, 'Reinstate offered');
    await screenshot(page, path.join(opts.out, 'forum-member.png'), true);
    await page.reload();
    checkEqual(await page.locator('#notice').count(), 0, 'the notice after it was shown');
  });

  await step('a moderator pins and locks a thread, and a member\'s reply is refused', async () => {
    /* The member has the thread open, reply form and all, in a browser of her own. */
    const other = await launchBrowser();
    try {
      const member = await (await other.newContext({ viewport: { width: 1000, height: 760 } })).newPage();
      member.setDefaultTimeout(STEP_TIMEOUT_MS);
      await logInAs(member, USER);
      await loadsPage(member, () => threadRow(member, MODERATED).locator('a.title').click(), /\/thread\?id=\d+$/);
      const moderated = new URL(member.url()).pathname + new URL(member.url()).search;

      await page.goto(BASE + moderated);
      await loadsPage(page, () => page.getByRole('button', { name: 'Pin' }).click(), /\/thread\?id=\d+$/);
      checkEqual(await text(page.locator('#notice')), 'The thread is pinned', 'the notice of the pin');
      await loadsPage(page, () => page.getByRole('button', { name: 'Lock' }).click(), /\/thread\?id=\d+$/);
      checkEqual(await text(page.locator('#notice')), 'The thread is locked', 'the notice of the lock');
      checkEqual(await text(page.locator('article h1')), `${MODERATED} Pinned Locked`, 'the marks');
      checkEqual(await replyForm(page).count(), 1, 'the reply form a moderator keeps');
      await loadsPage(page, () => page.getByRole('link', { name: 'Newest' }).click(), /\/index$/);
      checkEqual(await text(page.locator('ul.threads li a.title').first()), MODERATED, 'the pinned thread leads');

      const form = replyForm(member);
      await form.locator('textarea[name="content"]').fill('Replying to a locked thread.');
      await form.getByRole('button', { name: 'Reply' }).click();
      checkEqual(await alertOf(form),
        'The forum refused this. Your account may be suspended, or this is not yours to change.', 'the refusal');
      await member.reload();
      checkEqual(await replyForm(member).count(), 0, 'reply forms of a locked thread');
      checkEqual(await text(member.locator('main > p.card').last()), 'This thread is locked: it takes no more replies.',
        'the locked thread\'s note');
    } finally {
      await other.close();
    }
  });

  await step('the new pages fit a 390-pixel phone and a 1280-pixel screen', async () => {
    const id = new URL(page.url()).search;
    for (const size of [PHONE, { width: 1280, height: 900 }]) {
      await page.setViewportSize(size);
      for (const url of ['/moderation', `/user?name=${SECOND}`, `/user?name=${USER}`, '/index']) {
        await page.goto(BASE + url);
        const [scroll, width] = await page.evaluate(() =>
          [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
        check(scroll <= width, `${url} is ${scroll} pixels wide on a ${width}-pixel screen`);
      }
    }
    await page.setViewportSize({ width: 1000, height: 760 });
    check(id !== null, 'the page had an address');
  });

  await step('with JavaScript off a moderator unlocks the thread and sees the notice', async () => {
    const browser = await launchBrowser();
    try {
      const plain = await browser.newContext({ javaScriptEnabled: false, viewport: { width: 1000, height: 760 } });
      const p = await plain.newPage();
      p.setDefaultTimeout(STEP_TIMEOUT_MS);
      await p.goto(`${BASE}/login`);
      const login = p.locator('form[action="/api/login"]');
      await login.locator('input[name="username"]').fill(MODERATOR);
      await login.locator('input[name="password"]').fill(PASSWORD);
      await loadsPage(p, () => login.getByRole('button', { name: 'Log in' }).click(), /\/index$/);
      await loadsPage(p, () => threadRow(p, MODERATED).locator('a.title').click(), /\/thread\?id=\d+$/);
      await loadsPage(p, () => p.getByRole('button', { name: 'Unlock' }).click(), /\/thread\?id=\d+$/);
      checkEqual(await text(p.locator('#notice')), 'The thread is unlocked', 'the notice without script');
      checkEqual(await text(p.locator('article h1')), `${MODERATED} Pinned`, 'the marks after unlocking');
      await loadsPage(p, () => p.locator('header').getByRole('link', { name: /^Moderation/ }).click(), /\/moderation$/);
      checkEqual(await text(p.locator('main h1')), 'Moderation', 'the moderators\' page without script');
    } finally {
      await browser.close();
    }
  });

  /* Writing and finding, in a thread of their own. */
  let countingPath = '';
  await step('the counter counts as the forum does: emoji, combining marks, line breaks', async () => {
    const answer = await page.request.post(`${BASE}/api/post`, { form: { title: 'Counting', content: 'Count with me.' } });
    countingPath = new URL(answer.url()).pathname + new URL(answer.url()).search;
    await page.goto(BASE + countingPath);
    const form = replyForm(page);
    const content = form.locator('textarea[name="content"]');
    const limit = form.locator('.limit');
    const texts = [
      ['emoji', '\u{1F600}'.repeat(3000)],
      ['combining marks', 'e\u0301'.repeat(1500)],
      ['line breaks', 'a\n'.repeat(1499) + 'ab'],
    ];
    for (const [what, full] of texts) {
      await content.fill(full);
      checkEqual(await text(limit), '(3000 of 3000 characters)', `count of ${what}`);
      check(!(await limit.getAttribute('class')).includes('over'), `${what} at the limit are not over it`);
      checkEqual(await content.inputValue(), full, `${what} kept whole by maxlength`);
      /* 3000 emoji fill maxlength's 6000 units; the other texts can grow. */
      if (what !== 'emoji') {
        await content.fill(full + 'x');
        checkEqual(await text(limit), '(3001 of 3000 characters)', `count of ${what} and one more`);
        check((await limit.getAttribute('class')).includes('over'), `${what} and one more are over it`);
      }
      await content.fill(full);
      await loadsPage(page, () => form.getByRole('button', { name: 'Reply' }).click(),
        new RegExp(`${countingPath.replace('?', '\\?')}&page=1#reply-\\d+$`));
      checkEqual(await page.locator(':target .post').textContent(), full, `${what} at the limit, as the forum took them`);
    }
  });

  await step('preview shows the post formatted by the forum, without posting it', async () => {
    const form = replyForm(page);
    const before = await page.locator('li.reply').count();
    await form.locator('textarea[name="content"]').fill('**Bold** and <b>typed</b>\n\n- one\n- two');
    await form.getByRole('button', { name: 'Preview' }).click();
    const box = form.locator('.preview-box');
    await box.locator('strong').waitFor();
    checkEqual(await text(box.locator('strong')), 'Bold', 'the preview, formatted');
    checkEqual(await box.locator('b').count(), 0, 'no element made from typed markup');
    checkEqual(await box.locator('li').count(), 2, 'the list');
    checkEqual(await page.locator('li.reply').count(), before, 'nothing posted');
  });

  await step('Quote adds the post to the reply being typed, as a quote that links to it', async () => {
    const form = replyForm(page);
    const content = form.locator('textarea[name="content"]');
    await content.fill('My answer:');
    const where = page.url();
    await page.locator('article').getByRole('link', { name: 'Quote' }).click();
    await page.waitForFunction(() => document.querySelector('#reply-form textarea').value.includes('wrote:'));
    checkEqual(await content.inputValue(), `My answer:\n\n[${MODERATOR} wrote:](${countingPath})\n> Count with me.\n\n`,
      'the reply form after Quote');
    checkEqual(page.url(), where, 'the page, where it was');
    await content.fill(`[${MODERATOR} wrote:](${countingPath})\n> Count with me.\n\nI will.`);
    await loadsPage(page, () => form.getByRole('button', { name: 'Reply' }).click(), /#reply-\d+$/);
    const quoted = page.locator(':target .post');
    checkEqual(await text(quoted.locator('blockquote')), 'Count with me.', 'the quote as shown');
    checkEqual(await quoted.locator('a').getAttribute('href'), countingPath, 'the link back to the post');
  });

  await step('the search box finds the post, its word marked', async () => {
    const box = page.locator('header form.search input[name="q"]');
    await box.fill('count');
    await loadsPage(page, () => box.press('Enter'), /\/search\?q=count$/);
    checkEqual(await page.title(), 'Search: count · Forum', 'the search page\'s title');
    check(await page.locator('.snippet mark').count() >= 1, 'a marked word');
    checkEqual(await text(page.locator('.snippet mark').first()).then((t) => t.toLowerCase()), 'count', 'the marked word');
    await loadsPage(page, () => page.locator('ul.threads a.title').first().click(), /\/thread\?id=\d+/);
  });

  await step('a reply shows as "1 new" and a notification, and following it clears the count', async () => {
    if (await page.getByRole('button', { name: 'Log out' }).count()) await logOut(page);
    await logInAs(page, USER);
    const form = page.locator('form[action="/api/post"]');
    await form.locator('input[name="title"]').fill(NEWS_TITLE);
    await form.locator('textarea[name="content"]').fill('Who is still here?');
    await loadsPage(page, () => form.getByRole('button', { name: 'Start thread' }).click(), /\/thread\?id=\d+$/);
    await logOut(page);
    await signUp(page, NEWS_REPLIER);
    await loadsPage(page, () => threadRow(page, NEWS_TITLE).locator('a.title').click(), /\/thread\?id=\d+$/);
    const anchor = await reply(page, 'Still here, @' + USER + '.', /&page=1#reply-\d+$/);
    await logOut(page);
    await logInAs(page, USER);
    const fresh = threadRow(page, NEWS_TITLE).locator('a.new');
    checkEqual(await text(fresh), '1 new', 'the mark beside the thread');
    checkEqual(await text(page.locator('header a[href="/notifications"]')), 'Notifications (1)', 'the count in the header');
    await loadsPage(page, () => fresh.click(), new RegExp(`&page=1#${anchor}$`));
    checkEqual(await page.locator(':target').getAttribute('id'), anchor, 'the reply landed on');
    checkEqual(await text(page.locator('header a[href="/notifications"]')), 'Notifications', 'the header once read');
    await page.goto(`${BASE}/index`);
    checkEqual(await threadRow(page, NEWS_TITLE).locator('a.new').count(), 0, 'marks once read');
  });
  await step('a password change in settings logs out a second browser, not the first; leaving says so', async () => {
    const NAME = 'carol', NEW_PASSWORD = 'a new and longer passphrase';
    const other = await launchBrowser();
    try {
      const first = await (await other.newContext({ viewport: { width: 1000, height: 760 } })).newPage();
      const secondContext = await other.newContext({ viewport: { width: 1000, height: 760 } });
      const second = await secondContext.newPage();
      for (const p of [first, second]) p.setDefaultTimeout(STEP_TIMEOUT_MS);
      await signUp(first, NAME);
      await logInAs(second, NAME);
      await loadsPage(first, () => first.locator('header').getByRole('link', { name: 'Settings' }).click(),
        /\/settings$/);
      checkEqual(await first.locator('main li', { hasText: 'this session' }).count(), 1, 'the session marked');
      checkEqual(await first.locator('main li').count(), 2, 'the sessions listed');

      const form = first.locator('form[action="/api/password"]');
      await form.locator('input[name="password"]').fill('not the password at all');
      await form.locator('input[name="password1"]').fill(NEW_PASSWORD);
      await form.locator('input[name="password2"]').fill(NEW_PASSWORD);
      await form.getByRole('button', { name: 'Change the password' }).click();
      checkEqual(await alertOf(form), 'The current password is wrong.', 'the refusal');
      await form.locator('input[name="password"]').fill(PASSWORD);
      await loadsPage(first, () => form.getByRole('button', { name: 'Change the password' }).click(), /\/settings$/);
      checkEqual(await text(first.locator('#notice')),
        'Your password is changed; every other session of your account has ended', 'the notice');
      checkEqual(await first.locator('main li').count(), 1, 'the sessions left');
      await loadsPage(first, () => first.getByRole('link', { name: 'Newest' }).click(), /\/index$/);
      await checkLoggedInAs(first, NAME);

      await second.reload();
      checkEqual(await second.locator('header .me').count(), 0, '"Logged in as" in the second browser');
      const login = second.locator('form[action="/api/login"]');
      await second.goto(`${BASE}/login`);
      await login.locator('input[name="username"]').fill(NAME);
      await login.locator('input[name="password"]').fill(NEW_PASSWORD);
      await loadsPage(second, () => login.getByRole('button', { name: 'Log in' }).click(), /\/index$/);
      await checkLoggedInAs(second, NAME);

      /* Leaving ends every session: the page it lands on says so. */
      await loadsPage(first, () => first.locator('header').getByRole('link', { name: 'Settings' }).click(),
        /\/settings$/);
      const leave = first.locator('form[action="/api/leave"]');
      await leave.locator('input[name="password"]').fill(NEW_PASSWORD);
      await leave.locator('input[name="confirm"]').check();
      await loadsPage(first, () => leave.getByRole('button', { name: 'Leave the forum' }).click(), /\/index\?left=1$/);
      checkEqual(await text(first.locator('#notice')),
        'You have left the forum: your account is gone, and your posts stay under the name "deleted member".',
        'the notice after leaving');
      checkEqual(await first.locator('header .me').count(), 0, '"Logged in as" after leaving');
      await second.reload();
      checkEqual(await second.locator('header .me').count(), 0, '"Logged in as" in the second browser after leaving');
      checkEqual(await second.locator('#notice').count(), 0, 'the notice in the second browser');
      /* Every page's tab asks for the site's icon. */
      const icon = await first.request.get(`${BASE}/favicon.ico`);
      checkEqual(icon.status(), 200, 'status of /favicon.ico');
      checkEqual(icon.headers()['content-type'], 'image/x-icon', 'type of /favicon.ico');
    } finally {
      await other.close();
    }
  });
  await step('"Forgot your password?" sends a link by mail that leads to a new log-in', async () => {
    const mail = await startMailSink();
    if (!mail) return console.log('# skipped: no msmtp-mta sendmail or python3-aiosmtpd');
    try {
      if (await page.getByRole('button', { name: 'Log out' }).count()) await logOut(page);
      await page.goto(`${BASE}/login`);
      await loadsPage(page, () => page.getByRole('link', { name: 'Forgot your password?' }).click(), /\/forgot$/);
      const form = page.locator('form[action="/api/forgot"]');
      await form.locator('input[name="email"]').fill(EMAIL.toUpperCase());
      await loadsPage(page, () => form.getByRole('button', { name: 'Send me a link' }).click(), /\/forgot\?sent=1$/);
      check((await text(page.locator('main'))).includes('If an account has this address, a message is on its way'),
        'the answer to a request for a link');
      execFileSync(opts.forum, ['--database', 'forum.db', '--send-mail', '--mail-from', 'forum@example.org',
                                '--public-url', BASE, '--quiet'],
                   { cwd: forum.dir, env: { ...process.env, HOME: mail.home }, stdio: 'pipe' });
      /* The outbox also held what earlier steps queued (the settings step's
      ** "password changed"): the reset link is the one message of its kind. */
      const messages = fs.readdirSync(mail.box).filter((n) => n.endsWith('.eml'))
        .map((n) => fs.readFileSync(path.join(mail.box, n), 'utf8'))
        .filter((m) => /^Subject: Your password reset link\r?$/m.test(m));
      checkEqual(messages.length, 1, 'reset messages received');
      const message = messages[0];
      check(/^To: alice@example\.org\r?$/m.test(message), 'the message goes to the account\'s address');
      const link = message.match(new RegExp(`${BASE.replace(/[.]/g, '\\.')}/reset\\?token=[A-Za-z0-9_-]{43}`));
      check(link, `no link in the message:\n${message}`);
      /* Without JavaScript, two passwords that differ come back on the
      ** link's page, which still takes it. */
      const plain = await launchBrowser();
      try {
        const p = await (await plain.newContext({ javaScriptEnabled: false })).newPage();
        p.setDefaultTimeout(STEP_TIMEOUT_MS);
        await failForms(p, [{ what: 'a reset, passwords that differ', member: false, page: () => link[0].slice(BASE.length),
          action: '/api/reset', fields: { password1: NEW_PASSWORD, password2: `${NEW_PASSWORD} typo` },
          button: 'Set the password and log in', status: 400, says: 'Password again: the two passwords differ.' }]);
      } finally {
        await plain.close();
      }
      await loadsPage(page, () => page.goto(link[0]), /\/reset\?token=/);
      const reset = page.locator('form[action="/api/reset"]');
      await reset.locator('input[name="password1"]').fill(NEW_PASSWORD);
      await reset.locator('input[name="password2"]').fill(NEW_PASSWORD + ' typo');
      await reset.getByRole('button').click();
      checkEqual(await alertOf(reset), 'Password again: the two passwords differ.', 'two different passwords');
      await reset.locator('input[name="password2"]').fill(NEW_PASSWORD);
      await loadsPage(page, () => reset.getByRole('button', { name: 'Set the password and log in' }).click(), /\/index$/);
      await checkLoggedInAs(page, USER);
      checkEqual(await text(page.locator('#notice')), 'Your new password is set, and you are logged in', 'the notice');
      await logOut(page);
      await page.goto(`${BASE}/login`);
      const login = page.locator('form[action="/api/login"]');
      await login.locator('input[name="username"]').fill(USER);
      await login.locator('input[name="password"]').fill(NEW_PASSWORD);
      await loadsPage(page, () => login.getByRole('button', { name: 'Log in' }).click(), /\/index$/);
      await checkLoggedInAs(page, USER);
      await loadsPage(page, () => page.goto(link[0]), /\/reset\?token=/);
      check((await text(page.locator('main'))).includes('This link has expired or was already used'),
        'a used link says so');
    } finally {
      mail.stop();
    }
  });
}

/* A real SMTP server (tests/support/smtp_sink.py, aiosmtpd) writing what it
** receives to a directory, and a HOME whose .msmtprc points msmtp's
** sendmail at it; null when msmtp-mta or aiosmtpd is missing. stop() ends
** the server by its pid. */
const NEW_PASSWORD = 'a new pass phrase from the mail';
async function startMailSink() {
  const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
  try {
    fs.accessSync('/usr/sbin/sendmail', fs.constants.X_OK);
    execFileSync(python, ['-c', 'import aiosmtpd'], { stdio: 'ignore' });
  } catch {
    return null;
  }
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'forum-browser-mail-'));
  const box = path.join(home, 'box');
  fs.mkdirSync(box);
  const child = spawn(python, [path.join(here, '..', 'support', 'smtp_sink.py'), '--dir', box],
                      { stdio: 'ignore' });
  const stop = () => {
    if (child.exitCode === null && child.signalCode === null) {
      try { process.kill(child.pid, 'SIGTERM'); } catch { /* already gone */ }
    }
    fs.rmSync(home, { recursive: true, force: true });
  };
  const portFile = path.join(box, 'port');
  const deadline = Date.now() + 20_000;
  while (!fs.existsSync(portFile)) {
    if (Date.now() > deadline || child.exitCode !== null) {
      stop();
      throw new Error('the SMTP server did not start');
    }
    await sleep(50);
  }
  const rc = path.join(home, '.msmtprc');
  fs.writeFileSync(rc, `defaults\nauth off\ntls off\nsyslog off\naccount default\nhost ${HOST}\n` +
                       `port ${fs.readFileSync(portFile, 'utf8')}\nfrom forum@example.org\n`, { mode: 0o600 });
  return { home, box, stop };
}

/* ---- Main -------------------------------------------------------- */

const LAUNCH = {
  headless: true,   /* Playwright passes --headless */
  chromiumSandbox: process.getuid() !== 0,   /* --no-sandbox only as root */
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
  timeout: STEP_TIMEOUT_MS,
};
const browser = { type: null, executablePath: '' };

/* A second browser of the same kind, for a step that needs its own. */
const launchBrowser = () => browser.type.launch({ ...LAUNCH, executablePath: browser.executablePath });

async function main() {
  const opts = parseOptions(process.argv.slice(2));
  const executablePath = findChromium();
  if (!executablePath) skip('no chromium on PATH (Debian package "chromium")');
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    skip(`playwright-core is not installed: run "npm ci" in ${here}`);
  }
  browser.type = chromium;
  browser.executablePath = executablePath;
  fs.mkdirSync(opts.out, { recursive: true });

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'forum-browser-profile-'));
  const abandon = (why) => {
    console.error(why);
    killForum();
    for (const dir of [profile, forum.dir]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
    process.exit(1);
  };
  const onSignal = (sig) => abandon(`stopped by ${sig}`);
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, onSignal);
  setTimeout(() => abandon(`not finished after ${RUN_LIMIT_MS / 1000} s`), RUN_LIMIT_MS).unref();

  let context = null;
  let page = null;
  let failed = false;
  try {
    await startForum(opts);
    context = await chromium.launchPersistentContext(profile, {
      ...LAUNCH,
      executablePath,
      viewport: { width: 1000, height: 760 },
    });
    page = context.pages()[0] || await context.newPage();
    page.setDefaultTimeout(STEP_TIMEOUT_MS);

    /* Whatever the walk checks, the pages must also load cleanly: no
    ** script errors, no failed answers but those a step expects, and
    ** nothing fetched from anywhere but the forum. */
    const problems = [];
    const pathOf = (url) => new URL(url).pathname;
    page.on('pageerror', (e) => problems.push(`script error: ${e.message}`));
    page.on('requestfailed', (r) => {
      if (!expected.some((x) => x.failed && x.pathname === pathOf(r.url()))) problems.push(`request failed: ${r.url()}`);
    });
    page.on('response', (r) => {
      if (r.status() >= 400 && !expected.some((x) => x.status === r.status() && x.pathname === pathOf(r.url())))
        problems.push(`${r.status()} for ${r.url()}`);
    });
    page.on('request', (r) => {
      if (!r.url().startsWith(`${BASE}/`)) problems.push(`request outside the forum: ${r.url()}`);
    });

    await walk(page, context, opts);
    await step('no script errors, failed answers or outside requests', async () => {
      check(problems.length === 0, problems.join('\n'));
    });
  } catch (e) {
    failed = true;
    console.error(`\n${e.stack || e.message}`);
    if (page) {
      console.error(`page at failure: ${page.url()}`);
      await page.screenshot({ path: path.join(opts.out, 'forum-failure.png'), fullPage: true }).catch(() => {});
    }
  } finally {
    if (context) await context.close().catch(() => {});
    await stopForum();
    fs.rmSync(profile, { recursive: true, force: true });
    if (forum.dir) {
      if (failed) {
        console.error(`forum stderr (kept in ${forum.dir}):\n${tail(path.join(forum.dir, 'stderr.txt'), 40)}`);
      } else {
        fs.rmSync(forum.dir, { recursive: true, force: true });
      }
    }
  }
  console.log(`${passed} passed, ${failed ? 1 : 0} failed`);
  if (!failed) console.log(`screenshots: ${path.join(opts.out, 'forum-{index,thread,login-failed,moderation,member}{,-phone}.png')}`);
  process.exit(failed ? 1 : 0);
}

main();
