"""Scripted browser sessions of the three applications: what a person does in each (reading,
searching, logging in, creating and editing content, uploading a file, administration pages,
logging out), with a cookie jar and the form tokens read from the pages. Every step is recorded as
(application, step name, status codes, body) with its time, for the comparison between runs and for
the overhead figures."""
import html.parser
import json
import re
import struct
import time
import urllib.parse
import zlib

import requests

import servers


class Forms(html.parser.HTMLParser):
    """The forms of a page: attributes and what a browser would send of each input, select and
    textarea (checked boxes only, the selected option or else the first one)."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.forms, self._form, self._textarea, self._select = [], None, None, None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self._form = {"attrs": a, "fields": {}}
            self.forms.append(self._form)
        elif tag == "option" and self._select:
            name, first = self._select
            if "selected" in a or first:
                self._form["fields"][name] = a.get("value", "")
                self._select = (name, False)
        elif self._form is not None and tag in ("input", "select", "textarea", "button") and a.get("name"):
            kind = a.get("type", "").lower()
            if kind in ("checkbox", "radio") and "checked" not in a:
                return
            if kind in ("submit", "button", "image", "file") or tag == "button":
                return
            self._form["fields"][a["name"]] = a.get("value") or ""
            if tag == "textarea":
                self._textarea = a["name"]
            elif tag == "select" and "multiple" not in a:
                self._select = (a["name"], True)

    def handle_data(self, data):
        if self._textarea:
            self._form["fields"][self._textarea] += data

    def handle_endtag(self, tag):
        if tag == "textarea":
            self._textarea = None
        elif tag == "select":
            self._select = None
        elif tag == "form":
            self._form = None

    def having(self, field):
        for form in self.forms:
            if field in form["fields"]:
                return form
        raise LookupError("no form with the field %s" % field)

    def find(self, **attrs):
        for form in self.forms:
            if all(form["attrs"].get(k) == v for k, v in attrs.items()):
                return form
        raise LookupError("no form with %s" % attrs)


def tiny_png():
    """A valid 2x2 RGB PNG image."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    raw = b"".join(b"\x00" + b"\xff\x00\x00\x00\xff\x00" for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class Session:
    """One browser: a cookie jar, relative paths against base, and the record of every step
    (redirects followed; a final status other than expect fails the session)."""

    def __init__(self, app, base):
        self.app, self.base = app, base
        self.http = requests.Session()
        self.http.headers["User-Agent"] = "Mozilla/5.0 (X11; Linux x86_64) app-session-test"
        self.steps = []

    def url(self, path):
        if path.startswith("http"):
            return path
        if path.startswith("/"):
            return urllib.parse.urljoin(self.base, path)
        return self.base + path

    def request(self, name, method, path, expect=200, **kw):
        start = time.perf_counter()
        r = self.http.request(method, self.url(path), timeout=60, **kw)
        seconds = time.perf_counter() - start
        statuses = [h.status_code for h in r.history] + [r.status_code]
        self.steps.append({"app": self.app, "step": name, "statuses": statuses, "body": r.text,
                           "seconds": seconds, "url": r.url})
        if expect is not None and r.status_code != expect:
            raise AssertionError("%s %s: %s %s gave %s, not %s\n%s" % (self.app, name, method, path, statuses,
                                                                      expect, r.text[:2000]))
        return r

    def pages(self, *steps):
        """GETs of (name, path) in turn, each expected to answer 200."""
        for name, path in steps:
            self.get(name, path)

    def shows(self, name, path, text):
        """A GET whose page must show text (what an earlier step did)."""
        body = self.get(name, path).text
        if text not in body:
            raise AssertionError("%s %s: the page does not show %r" % (self.app, name, text))
        return body

    def get(self, name, path, **kw):
        return self.request(name, "GET", path, **kw)

    def post(self, name, path, **kw):
        return self.request(name, "POST", path, **kw)


def must(pattern, text, what):
    m = re.search(pattern, text)
    if not m:
        raise AssertionError("not found on the page: " + what)
    return m.group(1)


def dokuwiki(base, _db_socket):
    s = Session("dokuwiki", base + "/dokuwiki/")
    s.pages(("start page", "doku.php"), ("syntax page", "doku.php?id=wiki:syntax"),
            ("stylesheet", "lib/exe/css.php?t=dokuwiki"), ("scripts", "lib/exe/js.php?t=dokuwiki"),
            ("search", "doku.php?do=search&id=start&q=syntax"))
    login = Forms(s.get("login form", "doku.php?id=start&do=login").text).find(id="dw__login")
    fields = dict(login["fields"], u="admin", p=servers.WIKI_PASSWORD)
    r = s.post("log in", "doku.php?id=start", data=fields)
    if "do=logout" not in r.text:
        raise AssertionError("dokuwiki: not logged in")
    for n, (text, shown) in enumerate([
            ("====== Notes ======\nFirst version of the **notes** page.\n", "First version of the"),
            ("====== Notes ======\nSecond version, with a [[wiki:syntax|link]] and a list:\n  * one\n  * two\n",
             "Second version, with a")]):
        form = Forms(s.get("edit form %d" % n, "doku.php?id=playground:notes&do=edit").text).find(id="dw__editform")
        fields = dict(form["fields"], wikitext=text, summary="edit %d" % n)
        fields["do[save]"] = "1"
        if shown not in s.post("save %d" % n, "doku.php?id=playground:notes", data=fields).text:
            raise AssertionError("dokuwiki: page not saved")
        # A save in the second of the last revision waits a second in DokuWiki itself; waiting here
        # keeps that wait out of the request times.
        if n == 0:
            time.sleep(1.1)
    s.pages(("read the page", "doku.php?id=playground:notes"), ("differences", "doku.php?id=playground:notes&do=diff"),
            ("old revisions", "doku.php?id=playground:notes&do=revisions"), ("recent changes", "doku.php?do=recent"))
    media = s.get("media manager", "doku.php?id=playground:notes&do=media&ns=playground&tab_files=upload").text
    form = Forms(media).find(id="dw__upload")
    r = s.post("upload", form["attrs"]["action"].replace("&amp;", "&"), data=form["fields"],
               files={"upload": ("dot.png", tiny_png(), "image/png")})
    s.shows("media list", "doku.php?id=playground:notes&do=media&ns=playground", "playground:dot.png")
    s.pages(("image", "lib/exe/fetch.php?media=playground:dot.png"), ("index", "doku.php?id=start&do=index"),
            ("task runner", "lib/exe/taskrunner.php?id=playground%3Anotes"), ("admin", "doku.php?id=start&do=admin"))
    config = s.get("configuration", "doku.php?id=start&do=admin&page=config").text
    form = Forms(config).find(id="dw__configform")
    fields = dict(form["fields"])
    fields["config[title]"] = "Test wiki, renamed"
    fields["submit"] = "Save"
    s.post("save configuration", "doku.php?id=start&do=admin&page=config", data=fields)
    form = Forms(s.get("users", "doku.php?id=start&do=admin&page=usermanager").text).having("userpass")
    s.post("add a user", "doku.php?id=start&do=admin&page=usermanager", data=dict(
        form["fields"], userid="editor", userpass="editor-secret-7", userpass2="editor-secret-7",
        username="Page Editor", usermail="editor@example.org", usergroups="user", **{"fn[add]": "Add"}))
    if "editor@example.org" not in s.steps[-1]["body"]:
        raise AssertionError("dokuwiki: user not added")
    s.get("access control", "doku.php?id=start&do=admin&page=acl")
    start = s.shows("renamed title", "doku.php?id=start", "Test wiki, renamed")
    sectok = must(r'do=logout&amp;sectok=([0-9a-f]+)', start, "dokuwiki logout link")
    s.get("log out", "doku.php?id=start&do=logout&sectok=" + sectok)
    return s.steps


def wordpress(base, _db_socket):
    s = Session("wordpress", base + "/wordpress/")
    s.get("first visit", "")
    s.post("choose the language", "wp-admin/install.php?step=1", data={"language": ""})
    s.post("install", "wp-admin/install.php?step=2", data={
        "weblog_title": "Test blog", "user_name": "admin", "admin_password": servers.DB_PASSWORD,
        "admin_password2": servers.DB_PASSWORD, "pw_weak": "on", "admin_email": "admin@example.org",
        "blog_public": "0", "language": "", "Submit": "Install WordPress"})
    # Lists sort by date in seconds: what the session makes must come a second after the sample
    # post and comment of the install, or the order of equal dates changes from run to run.
    time.sleep(1.1)
    s.get("home page", "")
    s.get("login form", "wp-login.php")
    r = s.post("log in", "wp-login.php", data={"log": "admin", "pwd": servers.DB_PASSWORD, "rememberme": "forever",
                                                "wp-submit": "Log In", "redirect_to": s.url("wp-admin/"),
                                                "testcookie": "1"})
    if "wp-admin-bar-logout" not in r.text:
        raise AssertionError("wordpress: not logged in")
    editor = s.get("new post editor", "wp-admin/post-new.php").text
    nonce = must(r'createNonceMiddleware\(\s*"([0-9a-f]+)"', editor, "wordpress REST nonce")
    rest = {"X-WP-Nonce": nonce, "Content-Type": "application/json"}
    r = s.post("create a post", "index.php?rest_route=/wp/v2/posts", expect=201, headers=rest, data=json.dumps({
        "title": "Hello from the session", "status": "publish",
        "content": "<!-- wp:paragraph --><p>First text of the post.</p><!-- /wp:paragraph -->"}))
    post_id = r.json()["id"]
    s.post("edit the post", "index.php?rest_route=/wp/v2/posts/%d" % post_id, headers=rest, data=json.dumps({
        "content": "<!-- wp:paragraph --><p>Edited text of the post, searchable word zebra.</p>"
                   "<!-- /wp:paragraph -->"}))
    page = s.shows("read the post", "?p=%d" % post_id, "zebra")
    form = Forms(page).find(id="commentform")
    s.post("comment", "wp-comments-post.php", data=dict(form["fields"], comment="A comment of the session."))
    s.get("search", "?s=zebra")
    upload = s.get("upload form", "wp-admin/media-new.php?browser-uploader").text
    form = Forms(upload).find(id="file-form")
    s.post("upload", "wp-admin/media-new.php", data=dict(form["fields"], **{"html-upload": "Upload"}),
           files={"async-upload": ("dot.png", tiny_png(), "image/png")})
    s.shows("media library", "wp-admin/upload.php?mode=list", "dot.png")
    s.pages(("dashboard", "wp-admin/"), ("posts", "wp-admin/edit.php"), ("comments", "wp-admin/edit-comments.php"))
    settings = s.get("general settings", "wp-admin/options-general.php").text
    form = Forms(settings).find(action="options.php")
    s.post("save settings", "wp-admin/options.php", data=dict(form["fields"], blogdescription="A tagline"))
    form = Forms(s.get("permalink settings", "wp-admin/options-permalink.php").text).find(action="options-permalink.php")
    s.post("save permalinks", "wp-admin/options-permalink.php", data=dict(
        form["fields"], selection="/%postname%/", permalink_structure="/%postname%/"))
    s.shows("post by its permalink", "hello-from-the-session/", "zebra")
    plugins = s.get("plugins", "wp-admin/plugins.php").text
    activate = must(r'href="(plugins\.php\?action=activate(?:&amp;|&#038;)plugin=akismet[^"]*)"', plugins,
                    "wordpress plugin activation link")
    s.get("activate a plugin", "wp-admin/" + re.sub("&amp;|&#038;", "&", activate))
    s.shows("plugins after the activation", "wp-admin/plugins.php", "action=deactivate&amp;plugin=akismet")
    s.get("themes", "wp-admin/themes.php")
    form = Forms(s.get("new user form", "wp-admin/user-new.php").text).find(id="createuser")
    s.post("add a user", "wp-admin/user-new.php", data=dict(
        form["fields"], user_login="editor", email="editor@example.org", pass1="editor-secret-7",
        pass2="editor-secret-7", pw_weak="on", role="editor", createuser="Add New User"))
    s.shows("users", "wp-admin/users.php", "editor@example.org")
    profile = s.get("profile", "wp-admin/profile.php").text
    nonce = must(r'wp-login\.php\?action=logout(?:&amp;|&#038;|&)_wpnonce=([0-9a-f]+)', profile,
                 "wordpress logout link")
    s.get("log out", "wp-login.php?action=logout&_wpnonce=" + nonce)
    if "You are now logged out" not in s.steps[-1]["body"]:
        raise AssertionError("wordpress: not logged out")
    return s.steps


def adminer(base, db_socket):
    s = Session("adminer", base + "/adminer/adminer.php")
    sock = "localhost:" + db_socket  # Adminer takes host:socket
    s.get("login form", "")
    s.post("log in", "", data={"auth[driver]": "server", "auth[server]": sock, "auth[username]": "adminer",
                               "auth[password]": servers.DB_PASSWORD, "auth[db]": "appdb"})
    q = "?server=" + urllib.parse.quote(sock) + "&username=adminer"
    if "logout" not in s.steps[-1]["body"]:
        raise AssertionError("adminer: not logged in:\n" + s.steps[-1]["body"][:2000])
    s.pages(("databases", q), ("database", q + "&db=appdb"))

    def sql(name, query):
        form = Forms(s.get(name + " form", q + "&db=appdb&sql=").text).having("query")
        s.post(name, q + "&db=appdb&sql=", data=dict(form["fields"], query=query))
        if "Query executed OK" not in s.steps[-1]["body"]:
            raise AssertionError("adminer: %s failed" % query)

    sql("create a table", "CREATE TABLE notes (id INT AUTO_INCREMENT PRIMARY KEY, title VARCHAR(100), body TEXT)")
    for n, title in enumerate(["first note", "second note"]):
        form = Forms(s.get("new row form %d" % n, q + "&db=appdb&edit=notes").text).having("token")
        s.post("insert %d" % n, q + "&db=appdb&edit=notes", data=dict(
            form["fields"], **{"fields[title]": title, "fields[body]": "text of the " + title, "save": "Save"}))
    s.get("rows", q + "&db=appdb&select=notes")
    s.get("search rows", q + "&db=appdb&select=notes&where[0][col]=title&where[0][op]=LIKE+%25%25"
                              "&where[0][val]=second")
    form = Forms(s.get("edit row form", q + "&db=appdb&edit=notes&where[id]=1").text).having("token")
    s.post("edit a row", q + "&db=appdb&edit=notes&where[id]=1",
           data=dict(form["fields"], **{"fields[body]": "edited text", "save": "Save"}))
    s.get("structure", q + "&db=appdb&table=notes")
    form = Forms(s.get("import form", q + "&db=appdb&import=").text).having("token")
    s.post("upload a SQL file", q + "&db=appdb&import=", data=dict(form["fields"], error_stops="1"),
           files={"sql_file[]": ("rows.sql", b"INSERT INTO notes (title, body) VALUES ('uploaded', 'from a file');\n",
                                 "application/sql")})
    s.shows("rows after the upload", q + "&db=appdb&select=notes", "from a file")
    form = Forms(s.get("export form", q + "&db=appdb&dump=notes").text).having("token")
    s.post("export", q + "&db=appdb&dump=notes", data=dict(form["fields"], output="text", format="sql"))
    s.get("privileges", q + "&privileges=")
    sql("alter the table", "ALTER TABLE notes ADD COLUMN tags VARCHAR(50)")
    sql("drop the table", "DROP TABLE notes")
    token = Forms(s.get("database again", q + "&db=appdb").text).having("token")["fields"]["token"]
    s.post("log out", q + "&db=appdb", data={"logout": "Logout", "token": token})
    return s.steps


# Each session: (base URL of the server, the database server's socket) -> its steps.
APPS = {"dokuwiki": dokuwiki, "wordpress": wordpress, "adminer": adminer}


# What changes between two runs of the same session and is taken out before bodies are compared.
NORMALISE = [
    # WordPress writes e-mail addresses with randomly chosen characters as numeric references.
    (re.compile(r"&#0*(\d+);"), lambda m: chr(int(m.group(1)))),
    (re.compile(r"\b\d{4}[-/]\d{2}[-/]\d{2}(?:[ T]\d{2}:\d{2}(?::\d{2})?(?:[.,]\d+)?(?:[+-]\d{2}:?\d{2}|Z)?)?"),
     "<date>"),
    (re.compile(r"\b\d{1,2}:\d{2}(?::\d{2})?(?:\s?[ap]m)?\b", re.I), "<time>"),
    (re.compile(r"\b(?:January|February|March|April|May|June|July|August|September|October|November|December)"
                r" \d{1,2}, \d{4}\b"), "<date>"),
    (re.compile(r"\b1[6-9]\d{8}(?:\.\d+)?\b"), "<unix time>"),
    (re.compile(r"/uploads/\d{4}/\d{2}/"), "/uploads/<year>/<month>/"),
    (re.compile(r"(?<![0-9a-zA-Z])[0-9a-f]{32,64}(?![0-9a-zA-Z])"), "<hex>"),
    (re.compile(r"(?<![0-9a-zA-Z])[0-9a-f]{10}(?![0-9a-zA-Z])"), "<nonce>"),
    (re.compile(r"\btoken[\"']?(?:\s*value=|=|:\s*)[\"']?[0-9]+:[0-9]+"), "token=<token>"),
    (re.compile(r"\btok=[0-9a-f]{6}\b"), "tok=<token>"),
    (re.compile(r"\b[0-2]\.gravatar\.com"), "<n>.gravatar.com"),
    (re.compile(r"\bdata-pw=\"[^\"]*\""), 'data-pw="<password>"'),
    (re.compile(r"(name=\"(?:aa|mm|jj|hh|mn|ss)\" value=\"|<div class=\"(?:aa|mm|jj|hh|mn|ss)\">)\d+"), r"\1<n>"),
    (re.compile(r"Automatic update (?:scheduled in|overdue by) \d+ seconds?\.(?: There may be a problem with WP-Cron\.)?"),
     "Automatic update <when>."),
    (re.compile(r"\bnonce=\"[A-Za-z0-9+/=]+\""), 'nonce="<nonce>"'),
    (re.compile(r"(['\"])\d+:\d+\1"), "'<token>'"),
    (re.compile(r"\(\d+\.\d+ s\)"), "(<seconds>)"),
    (re.compile(r"\b\d+(?:\.\d+)? ?(?:ms|s)\b"), "<duration>"),
    # WordPress lists what is less than a day old by age, but by date in its first second.
    (re.compile(r"\b\d+ (?:secs?|seconds?|mins?|minutes?|hours?) ago\b"), "<date>"),
]


def normalise(text):
    for pattern, replacement in NORMALISE:
        text = pattern.sub(replacement, text)
    return text
