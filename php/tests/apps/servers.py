"""The servers the application sessions run against, each started here in a folder of its own and
stopped by its process id: a private MariaDB server (own datadir, unix socket, no network), php-fpm
with Debian's php.ini and module list (opcache on) plus, when asked, the extension, and nginx on a
free loopback port in front of it. Also the sites: copies of the Debian-packaged applications,
configured for these servers."""
import os
import shutil
import signal
import socket
import subprocess
import time

IS_ROOT = os.geteuid() == 0
PHP_ETC = "/etc/php/8.2/fpm"


def wait_until(check, seconds, what, server):
    """Polls check() until it is true, at most seconds; else stops server (a Process) and raises
    naming what did not happen."""
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            if check():
                return
            time.sleep(0.05)
        raise RuntimeError("timed out waiting for " + what)
    except BaseException:
        server.stop()
        raise


class Process:
    """One server process in the foreground of its own process group, stopped by its pid."""

    def __init__(self, name, argv, log, env=None):
        self.name = name
        self.log = log
        with open(log, "ab") as out:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         env=env, start_new_session=True)

    def running(self):
        return self.proc.poll() is None

    def check_running(self):
        if not self.running():
            raise RuntimeError("%s exited with %s:\n%s" % (self.name, self.proc.returncode, tail(self.log)))

    def stop(self):
        """SIGTERM to the pid, SIGKILL after 20 s; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def tail(path, lines=30):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MariaDB:
    """A server of its own: datadir made by mariadb-install-db, a unix socket, no TCP."""

    def __init__(self, root):
        self.dir = os.path.join(root, "mariadb")
        self.datadir = os.path.join(self.dir, "data")
        self.socket = os.path.join(self.dir, "mysqld.sock")
        os.makedirs(self.datadir)
        user = ["--user=root"] if IS_ROOT else []
        log = os.path.join(self.dir, "install.log")
        with open(log, "wb") as out:
            status = subprocess.call(["mariadb-install-db", "--no-defaults", "--datadir=" + self.datadir,
                                      "--auth-root-authentication-method=normal", "--skip-test-db"] + user,
                                     stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if status != 0:
            raise RuntimeError("mariadb-install-db failed:\n" + tail(log))
        self.server = Process("mariadbd", [
            "mariadbd", "--no-defaults", "--datadir=" + self.datadir, "--socket=" + self.socket,
            "--skip-networking", "--pid-file=" + os.path.join(self.dir, "mysqld.pid"),
            "--log-error=" + os.path.join(self.dir, "error.log"), "--innodb-buffer-pool-size=64M",
            "--skip-log-bin"] + user, os.path.join(self.dir, "mariadbd.out"))
        wait_until(lambda: self._ping() or (self.server.check_running() and False), 60, "mariadbd to answer",
                   self.server)

    def _ping(self):
        return subprocess.call(["mariadb-admin", "--no-defaults", "-S", self.socket, "-uroot", "ping"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0

    def sql(self, statements):
        r = subprocess.run(["mariadb", "--no-defaults", "-S", self.socket, "-uroot", "-e", statements],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("mariadb: " + r.stderr)

    def stop(self):
        return self.server.stop()


class Fpm:
    """php-fpm as Debian configures it (its php.ini and conf.d, so opcache on), one static pool on a
    unix socket; with ini_dir, the extension's settings there are read as well."""

    def __init__(self, root, socket_path, name, ini_dir=None, workers=2):
        self.dir = os.path.join(root, "fpm-" + name)
        os.makedirs(self.dir)
        self.errors = os.path.join(self.dir, "php-errors.log")
        sessions = os.path.join(self.dir, "sessions")
        os.makedirs(sessions)
        conf = os.path.join(self.dir, "php-fpm.conf")
        with open(conf, "w") as f:
            f.write("[global]\npid = %s/php-fpm.pid\nerror_log = %s/php-fpm.log\ndaemonize = no\n"
                    "[www]\nlisten = %s\npm = static\npm.max_children = %d\ncatch_workers_output = yes\n"
                    "php_admin_value[error_log] = %s\nphp_admin_value[session.save_path] = %s\n"
                    % (self.dir, self.dir, socket_path, workers, self.errors, sessions))
        env = dict(os.environ)
        env["PHP_INI_SCAN_DIR"] = PHP_ETC + "/conf.d" + (":" + ini_dir if ini_dir else "")
        argv = ["php-fpm8.2", "-c", PHP_ETC + "/php.ini", "-y", conf, "-F"] + (["-R"] if IS_ROOT else [])
        self.socket = socket_path
        self.server = Process("php-fpm " + name, argv, os.path.join(self.dir, "php-fpm.out"), env)
        wait_until(lambda: os.path.exists(socket_path) or (self.server.check_running() and False), 30,
                   "php-fpm's socket", self.server)

    def log(self):
        return tail(os.path.join(self.dir, "php-fpm.log")) + tail(os.path.join(self.dir, "php-fpm.out"))

    def stop(self):
        status = self.server.stop()
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        return status


class Nginx:
    """nginx with its own prefix and configuration on 127.0.0.1:port, PHP through fpm_socket."""

    def __init__(self, root, sites, fpm_socket):
        self.dir = os.path.join(root, "nginx")
        os.makedirs(os.path.join(self.dir, "tmp"))
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        temp = "".join("  %s_temp_path %s/tmp/%s;\n" % (k, self.dir, k)
                       for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(conf, "w") as f:
            f.write(("user root;\n" if IS_ROOT else "") +
                    "worker_processes 2;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                    "events { worker_connections 128; }\n"
                    "http {\n  include /etc/nginx/mime.types;\n  access_log %s/access.log;\n%s"
                    "  client_max_body_size 16m;\n  absolute_redirect off;\n"
                    "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n    index index.php doku.php;\n"
                    "    location /wordpress/ { try_files $uri $uri/ /wordpress/index.php?$args; }\n"
                    "    location ~ [^/]\\.php(/|$) {\n"
                    "      fastcgi_split_path_info ^(.+?\\.php)(/.*)$;\n"
                    "      if (!-f $document_root$fastcgi_script_name) { return 404; }\n"
                    "      include /etc/nginx/fastcgi_params;\n"
                    "      fastcgi_param HTTP_HOST $http_host;\n"
                    "      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
                    "      fastcgi_param PATH_INFO $fastcgi_path_info;\n"
                    "      fastcgi_pass unix:%s;\n    }\n  }\n}\n"
                    % (self.dir, self.dir, self.dir, temp, self.port, sites, fpm_socket))
        self.server = Process("nginx", ["nginx", "-p", self.dir + "/", "-c", conf, "-e", self.dir + "/error.log",
                                        "-g", "daemon off;"], os.path.join(self.dir, "nginx.out"))

        def listening():
            self.server.check_running()
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return True
            except OSError:
                return False
        wait_until(listening, 30, "nginx to listen", self.server)
        self.base = "http://127.0.0.1:%d" % self.port

    def stop(self):
        return self.server.stop()


def copy_tree(source, target):
    """A copy with symbolic links replaced by what they point to (the packages link into /etc and
    /var/lib), keeping modification times."""
    shutil.copytree(source, target, symlinks=False, copy_function=shutil.copy2)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def php_password_hash(password):
    return subprocess.run(["php8.2", "-n", "-r", "echo password_hash($argv[1], PASSWORD_BCRYPT);", password],
                          capture_output=True, text=True, check=True).stdout


DB_PASSWORD = "app-test-secret-7"
WIKI_PASSWORD = "wiki-test-secret-7"


def make_sites(sites, db_socket):
    """Fresh copies of the three applications under sites (same paths every run, so that the
    responses of two runs can be compared), plus the control page."""
    if os.path.exists(sites):
        shutil.rmtree(sites)
    os.makedirs(sites)

    # DokuWiki: code, configuration and data side by side in the site, plain authentication.
    wiki = os.path.join(sites, "dokuwiki")
    copy_tree("/usr/share/dokuwiki", wiki)
    copy_tree("/etc/dokuwiki", wiki + "/conf")
    shutil.rmtree(wiki + "/data", ignore_errors=True)
    copy_tree("/var/lib/dokuwiki/data", wiki + "/data")
    write(wiki + "/inc/preload.php", "<?php\ndefine('DOKU_CONF', '%s/conf/');\n" % wiki)
    write(wiki + "/conf/local.php",
          "<?php\n$conf['title'] = 'Test wiki';\n$conf['savedir'] = '%s/data';\n$conf['useacl'] = 1;\n"
          "$conf['superuser'] = '@admin';\n$conf['updatecheck'] = 0;\n$conf['license'] = 'cc-by-sa';\n" % wiki)
    write(wiki + "/conf/acl.auth.php", "# acl.auth.php\n*\t@ALL\t1\n*\t@user\t8\n")
    write(wiki + "/conf/users.auth.php",
          "# users.auth.php\nadmin:%s:Wiki Admin:admin@example.org:admin,user\n" % php_password_hash(WIKI_PASSWORD))

    # WordPress: the packaged code with a configuration of its own, content folder in the site.
    wp = os.path.join(sites, "wordpress")
    copy_tree("/usr/share/wordpress", wp)
    keys = "".join("define('%s', '%s-fixed-test-key');\n" % (k, k.lower()) for k in (
        "AUTH_KEY", "SECURE_AUTH_KEY", "LOGGED_IN_KEY", "NONCE_KEY", "AUTH_SALT", "SECURE_AUTH_SALT",
        "LOGGED_IN_SALT", "NONCE_SALT"))
    # No request leaves the machine (update checks, feeds) and no time-driven cron request comes
    # back to the site in the middle of a session.
    write(wp + "/wp-config.php",
          "<?php\ndefine('DB_NAME', 'wordpress');\ndefine('DB_USER', 'wordpress');\n"
          "define('DB_PASSWORD', '%s');\ndefine('DB_HOST', 'localhost:%s');\ndefine('DB_CHARSET', 'utf8mb4');\n"
          "define('DB_COLLATE', '');\n%s$table_prefix = 'wp_';\ndefine('WP_CONTENT_DIR', '%s/wp-content');\n"
          "define('WP_HTTP_BLOCK_EXTERNAL', true);\ndefine('DISABLE_WP_CRON', true);\n"
          "define('AUTOMATIC_UPDATER_DISABLED', true);\ndefine('WP_AUTO_UPDATE_CORE', false);\n"
          "define('FS_METHOD', 'direct');\ndefine('ABSPATH', __DIR__ . '/');\n"
          "require_once ABSPATH . 'wp-settings.php';\n" % (DB_PASSWORD, db_socket, keys, wp))

    # Adminer: the single-file program.
    os.makedirs(sites + "/adminer")
    shutil.copy2("/usr/share/adminer/adminer.php", sites + "/adminer/adminer.php")

    # The control page: code the rule set must report, so that a clean audit log means something.
    write(sites + "/control/control.php",
          "<?php\n$code = base64_decode('cmV0dXJuICJjb250cm9sLW9rIjs=');\necho eval($code), \"\\n\";\n"
          "echo 'extensions: ', implode(',', preg_grep('/^vrex/', get_loaded_extensions())), \"\\n\";\n")


def reset_databases(db):
    db.sql("DROP DATABASE IF EXISTS wordpress; DROP DATABASE IF EXISTS appdb;"
           "CREATE DATABASE wordpress; CREATE DATABASE appdb;"
           "CREATE USER IF NOT EXISTS 'wordpress'@'localhost' IDENTIFIED BY '%s';"
           "GRANT ALL ON wordpress.* TO 'wordpress'@'localhost';"
           "CREATE USER IF NOT EXISTS 'adminer'@'localhost' IDENTIFIED BY '%s';"
           "GRANT ALL ON appdb.* TO 'adminer'@'localhost';" % (DB_PASSWORD, DB_PASSWORD))
