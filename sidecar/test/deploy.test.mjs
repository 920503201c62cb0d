import { describe, it, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {
  actions, allowLoopbackForTests, setLookupForTests, isForbiddenAddress, shellQuote, checkTarget, SECRET_ZONES,
} from '../lib/deploy.mjs';
import { findOnPath, startTimeOf } from '../lib/procs.mjs';
import { makeSshFolder, startSshd, ipv6Loopback } from './fixtures/sshd.mjs';
import { startSwapper, stopSwapper } from './fixtures/swapper.mjs';

const deploy = actions['deploy.run'];

async function exists(p) {
  try {
    await fs.lstat(p);
    return true;
  } catch {
    return false;
  }
}

async function rejectsWith(promise, pattern) {
  await assert.rejects(promise, (err) => {
    assert.equal(err.name, 'UserError', `not a UserError: ${err.stack}`);
    assert.match(err.message, pattern);
    return true;
  });
}

describe('deploy: address check', () => {
  const table = [
    // [address, forbidden]
    ['127.0.0.1', true], ['127.255.0.9', true], ['0.0.0.0', true], ['0.1.2.3', true],
    ['10.0.0.1', true], ['172.16.0.1', true], ['172.31.255.255', true], ['172.32.0.1', false],
    ['172.15.255.255', false], ['192.168.1.1', true], ['169.254.169.254', true], ['100.64.0.1', true],
    ['100.128.0.1', false], ['224.0.0.1', true], ['255.255.255.255', true], ['8.8.8.8', false],
    ['193.0.14.129', false],
    ['::1', true], ['::', true], ['fe80::1', true], ['fe80::1%eth0', true], ['febf::1', true],
    ['fec0::1', true], ['fc00::1', true], ['fd12:3456::1', true], ['ff02::1', true],
    ['::ffff:127.0.0.1', true], ['::ffff:7f00:1', true], ['::ffff:10.1.2.3', true], ['::ffff:8.8.8.8', false],
    ['::127.0.0.1', true], ['64:ff9b::a00:1', true], ['64:ff9b::808:808', false], ['64:ff9b:1::1', true],
    ['2002:c0a8:0101::1', true], ['2002:0808:0808::1', false], ['2001:4860:4860::8888', false],
    ['2a00:1450:4007:80e::200e', false], ['not an address', true],
  ];
  it('refuses loopback, private, link-local, unspecified and mapped forms, IPv4 and IPv6', () => {
    for (const [address, forbidden] of table) {
      assert.equal(isForbiddenAddress(address), forbidden, address);
    }
  });

  it('refuses a name that resolves to a local address, in every numeric spelling', async () => {
    const fx = await makeProject();
    try {
      for (const host of ['2130706433', '127.1', '0x7f000001', '0', 'LocalHost', '10.1.2.3', '192.168.0.10']) {
        await rejectsWith(deploy(fx.req({ ...fx.target, host })), /^Hôte local ou privé refusé$/);
      }
      // A public-looking name that resolves to a private address is refused too.
      setLookupForTests(async () => [{ address: '192.168.7.7', family: 4 }]);
      await rejectsWith(deploy(fx.req({ ...fx.target, host: 'deploy.example.com' })), /^Hôte local ou privé refusé$/);
    } finally {
      setLookupForTests(null);
      await fx.cleanup();
    }
  });
});

describe('deploy: values never become commands', () => {
  it('quotes any value as one shell word', () => {
    const values = ["/srv/app", "it's", "a'b'c", "'", "''", "; touch x", "$(id)", "`id`", "a\nb", "\\'", "-rf", ' ', '"', '!x', '*'];
    for (const v of values) {
      const out = execFileSync('/bin/sh', ['-c', `printf %s ${shellQuote(v)}`], { encoding: 'utf8' });
      assert.equal(out, v);
    }
    assert.throws(() => shellQuote('a\0b'), { name: 'UserError' });
  });

  it('refuses target values outside their forms, with the program\'s texts', () => {
    const good = { host: 'deploy.example.com', port: 22, user: 'web', keyPath: '/k', remoteDir: '/srv/app', domain: '' };
    const table = [
      [{ host: 'my_host' }, /^Hôte de déploiement invalide$/],
      [{ host: '-oProxyCommand=touch x' }, /^Hôte de déploiement invalide$/],
      [{ host: '' }, /^Hôte de déploiement invalide$/],
      [{ port: 0 }, /^Port SSH invalide$/],
      [{ port: 70000 }, /^Port SSH invalide$/],
      [{ port: '22' }, /^Port SSH invalide$/],
      [{ user: 'a b' }, /^Utilisateur SSH invalide$/],
      [{ user: 'root@x' }, /^Utilisateur SSH invalide$/],
      [{ keyPath: '' }, /^Chemin de clé invalide$/],
      [{ keyPath: 'a\0b' }, /^Chemin de clé invalide$/],
      [{ remoteDir: "/srv/it's" }, /^Dossier distant invalide$/],
      [{ remoteDir: '/srv/a;touch x' }, /^Dossier distant invalide$/],
      [{ remoteDir: '/srv/$(id)' }, /^Dossier distant invalide$/],
      [{ remoteDir: 'srv/app' }, /^Dossier distant invalide$/],
      [{ remoteDir: '/srv/../etc' }, /^Dossier distant invalide$/],
      [{ remoteDir: '/srv/my app' }, /^Dossier distant invalide$/],
      [{ domain: 'my_site' }, /^Domaine invalide$/],
      [{ domain: "a';b" }, /^Domaine invalide$/],
    ];
    assert.deepEqual(checkTarget(good), good);
    for (const [change, pattern] of table) {
      assert.throws(() => checkTarget({ ...good, ...change }), (err) => err.name === 'UserError' && pattern.test(err.message), JSON.stringify(change));
    }
    assert.throws(() => checkTarget(null), /Cible de déploiement absente/);
  });
});

describe('deploy: what never leaves the PC', () => {
  it('leaves out the very folders of identities and secrets that the program\'s path rules protect here', async () => {
    const source = await fs.readFile(new URL('../../src/operations/policy/paths.cpp', import.meta.url), 'utf8');
    const table = /kPosixSecretFolders = \{([^}]*)\}/.exec(source);
    assert.ok(table, 'the list of this platform\'s secret folders in the path rules');
    const zones = [...table[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]);
    assert.ok(zones.includes('/.gnupg') && zones.includes('/.local/share/keyrings'));
    assert.deepEqual([...SECRET_ZONES].sort(), zones.sort());
  });
});

// A granted folder with a small project, its mission folder inside it (as in a whole-PC mission), and a
// target on the loopback sshd.
async function makeProject(sshDir = null, sshd = null) {
  const base = await fs.realpath(await fs.mkdtemp(path.join(os.tmpdir(), 'talvo-deploy-')));
  const root = path.join(base, 'projet');
  const backups = path.join(root, 'sauvegardes', 'mission-1');
  await fs.mkdir(path.join(root, 'site', 'css'), { recursive: true });
  await fs.mkdir(backups, { recursive: true });
  await fs.writeFile(path.join(root, 'compose.yaml'), 'services: {}\n');
  await fs.writeFile(path.join(root, 'site', 'index.html'), '<h1>Bonjour</h1>\n');
  await fs.writeFile(path.join(root, 'site', 'css', 'a b.css'), 'body{}\n');
  await fs.writeFile(path.join(backups, 'secret-copy.txt'), 'kept copy\n');
  const remoteDir = path.join(base, 'distant', 'app');
  const target = {
    host: '127.0.0.1',
    port: sshd?.port ?? 22,
    user: sshd?.user ?? 'web',
    keyPath: sshDir ? path.join(sshDir, 'user_key') : '/nonexistent/key',
    remoteDir,
    domain: 'app.example.com',
  };
  return {
    base, root, backups, remoteDir, target,
    req: (deploiement, args = {}) => ({
      action: 'deploy.run', args, backups, browserMcp: false, deploiement, officeHelper: null, origins: [], root,
    }),
    cleanup: () => fs.rm(base, { recursive: true, force: true }),
  };
}

describe('deploy.run against a loopback sshd', () => {
  let sshDir;
  let sshd;
  let dataHome;
  const savedDataHome = process.env.XDG_DATA_HOME;
  let fx;

  before(async () => {
    // Spaces and "%" in the data folder must reach ssh intact.
    dataHome = await fs.mkdtemp(path.join(os.tmpdir(), 'talvo données 100%-'));
    process.env.XDG_DATA_HOME = dataHome;
    allowLoopbackForTests(true);
    sshDir = await makeSshFolder();
    sshd = await startSshd(sshDir);
  });

  after(async () => {
    allowLoopbackForTests(false);
    setLookupForTests(null);
    if (sshd) await sshd.stop();
    if (savedDataHome === undefined) delete process.env.XDG_DATA_HOME;
    else process.env.XDG_DATA_HOME = savedDataHome;
    await fs.rm(sshDir, { recursive: true, force: true });
    await fs.rm(dataHome, { recursive: true, force: true });
  });

  beforeEach(async () => {
    if (fx) await fx.cleanup();
    fx = await makeProject(sshDir, sshd);
    for (const name of ['bin/docker', 'bin/tar', 'docker.log', 'tar.log', 'archive.tar.gz']) {
      await fs.rm(path.join(sshDir, name), { force: true });
    }
  });

  after(async () => {
    if (fx) await fx.cleanup();
  });

  async function fakeDocker() {
    const script = `#!/bin/sh\nprintf '%s\\n' "$PWD" "$*" "$DOMAIN" > ${shellQuote(path.join(sshDir, 'docker.log'))}\necho "Container app Started"\n`;
    await fs.writeFile(path.join(sshDir, 'bin', 'docker'), script, { mode: 0o755 });
  }

  it('copies the folder, unpacks it in the remote folder and starts docker compose there', async () => {
    await fakeDocker();
    const reply = await deploy(fx.req(fx.target));
    assert.equal(reply.ok, true);
    assert.equal(reply.adresse, '127.0.0.1');
    assert.equal(reply.url, 'https://app.example.com');
    assert.match(reply.sortie, /Container app Started/);
    assert.equal(await fs.readFile(path.join(fx.remoteDir, 'site', 'css', 'a b.css'), 'utf8'), 'body{}\n');
    assert.equal(await fs.readFile(path.join(fx.remoteDir, 'compose.yaml'), 'utf8'), 'services: {}\n');
    // The mission folder never leaves the PC, and the archive is removed once unpacked.
    assert.equal(await exists(path.join(fx.remoteDir, 'sauvegardes', 'mission-1')), false);
    assert.equal(await exists(path.join(fx.remoteDir, '.talvo-deploiement.tar.gz')), false);
    const log = (await fs.readFile(path.join(sshDir, 'docker.log'), 'utf8')).split('\n');
    assert.deepEqual(log.slice(0, 3), [fx.remoteDir, 'compose up -d --build', 'app.example.com']);
    // First contact recorded in the program's own known-hosts file, under the host name and port.
    const known = await fs.readFile(path.join(dataHome, 'fr.talvo.desktop', 'ssh', 'known_hosts'), 'utf8');
    assert.match(known, new RegExp(`^\\[127\\.0\\.0\\.1\\]:${sshd.port} ssh-ed25519 `, 'm'));
  });

  // A stand-in for the server's tar or docker: a shell script first on the sessions' PATH.
  async function standIn(name, body) {
    await fs.writeFile(path.join(sshDir, 'bin', name), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  }
  // Shell lines that drop the connection of the session they run in, as a lost network would, and end the
  // remote shell there with it (nothing after the stand-in runs).
  const dropConnection = [
    'p=$$',
    'while [ "$p" -gt 1 ]; do',
    '  p=$(ps -o ppid= -p "$p" | tr -d " ")',
    '  [ "$(ps -o comm= -p "$p")" = sshd ] && break',
    'done',
    'kill -9 "$PPID" "$p"',
  ].join('\n');
  // The server's tar, which first writes what it was given: the archive's path (its last argument).
  const lastArgument = 'for a; do last=$a; done';

  async function remoteFiles(dir) {
    const found = [];
    for (const entry of await fs.readdir(dir, { recursive: true, withFileTypes: true })) {
      if (!entry.isDirectory()) found.push(path.relative(dir, path.join(entry.parentPath ?? entry.path, entry.name)));
    }
    return found.sort();
  }

  it('never sends the key file nor anything in a folder of identities or secrets; the project\'s own files go', async () => {
    await fakeDocker();
    const put = async (rel, content = 'x\n') => {
      await fs.mkdir(path.dirname(path.join(fx.root, rel)), { recursive: true });
      await fs.writeFile(path.join(fx.root, rel), content, { mode: 0o600 });
    };
    const key = await fs.readFile(path.join(sshDir, 'user_key'));
    // The deploy key in the folder's .ssh, and another copy of it outside any zone, used as the key.
    await put('.ssh/id_ed25519', key);
    await put('cles/deploiement', key);
    for (const rel of ['.gnupg/private-keys-v1.d/AB12.key', 'site/.aws/credentials', '.netrc', 'site/.git-credentials',
      '.docker/config.json', '.config/gcloud/credentials.db', '.config/chromium/Default/Cookies',
      '.local/share/keyrings/login.keyring', '.mozilla/firefox/profil/logins.json', '.kube/config',
      'reglages/fr.talvo.desktop/autorisations.json']) {
      await put(rel);
    }
    const sent = ['.env', '.docker/daemon.json', '.config/app.json', 'cles/lisez-moi.txt', 'reglages/autre.txt',
      'site/.sshrc', 'site/a.ssh'];
    for (const rel of sent) await put(rel);
    const savedConfig = process.env.XDG_CONFIG_HOME;
    process.env.XDG_CONFIG_HOME = path.join(fx.root, 'reglages');
    try {
      const reply = await deploy(fx.req({ ...fx.target, keyPath: path.join(fx.root, 'cles', 'deploiement') }));
      assert.equal(reply.ok, true);
    } finally {
      if (savedConfig === undefined) delete process.env.XDG_CONFIG_HOME;
      else process.env.XDG_CONFIG_HOME = savedConfig;
    }
    assert.deepEqual(await remoteFiles(fx.remoteDir),
      [...sent, 'compose.yaml', 'site/css/a b.css', 'site/index.html'].sort());

    // A folder whose name begins a zone: what lies in the zone from there stays.
    const dotConfig = path.join(fx.base, 'maison', '.config');
    for (const rel of ['gcloud/credentials.db', 'chromium/Default/Cookies', 'app/compose.yaml']) {
      await fs.mkdir(path.dirname(path.join(dotConfig, rel)), { recursive: true });
      await fs.writeFile(path.join(dotConfig, rel), 'x\n');
    }
    const remoteDir = path.join(fx.base, 'distant', 'config');
    assert.equal((await deploy({ ...fx.req({ ...fx.target, remoteDir }), root: dotConfig })).ok, true);
    assert.deepEqual(await remoteFiles(remoteDir), ['app/compose.yaml']);

    // A folder in a zone, or in the program's own folder, is refused before anything runs.
    const refused = [
      [path.join(fx.base, 'maison', '.gnupg', 'projet'),
        /^Le dossier à déployer est dans un dossier d’identifiants ou de secrets \(« \.gnupg »\) : déploiement refusé\.$/],
      [path.join(dataHome, 'fr.talvo.desktop', 'projet'),
        /^Le dossier à déployer est dans le dossier de Talvo Desktop : déploiement refusé\.$/],
    ];
    for (const [root, pattern] of refused) {
      await fs.mkdir(root, { recursive: true });
      await rejectsWith(deploy({ ...fx.req(fx.target), root }), pattern);
    }
    await fs.rm(path.join(dataHome, 'fr.talvo.desktop', 'projet'), { recursive: true });
  });

  it('keeps the archive owner-only on the server and removes it when the unpack fails (a full disk)', async () => {
    await fakeDocker();
    const log = path.join(sshDir, 'tar.log');
    await standIn('tar', [
      lastArgument,
      `stat -c %a "$(dirname "$last")" "$last" > ${shellQuote(log)}`,
      'echo "tar: ./site/index.html: Cannot write: No space left on device" >&2',
      'exit 2',
    ].join('\n'));
    await rejectsWith(deploy(fx.req(fx.target)),
      /^Fichiers copiés sur 127\.0\.0\.1, mais le dépaquetage dans « .* » a échoué : tar: .*No space left on device$/);
    // The archive's folder and the archive, as the server's tar found them.
    assert.deepEqual((await fs.readFile(log, 'utf8')).split('\n'), ['700', '600', '']);
    assert.deepEqual(await fs.readdir(fx.remoteDir), []);
    assert.equal(await exists(path.join(sshDir, 'docker.log')), false);
  });

  it('packs in a work folder that carries the worker\'s mark, and leaves nothing on the PC', async () => {
    await fakeDocker();
    const tmp = await fs.mkdtemp(path.join(fx.base, 'tmp-'));
    const log = path.join(sshDir, 'tar.log');
    // The server is this PC: its tar sees the PC's temporary folder during the deployment.
    await standIn('tar', `ls -A ${shellQuote(tmp)} > ${shellQuote(log)}\nexec ${shellQuote(findOnPath('tar'))} "$@"`);
    const savedTmp = process.env.TMPDIR;
    process.env.TMPDIR = tmp;
    try {
      assert.equal((await deploy(fx.req(fx.target))).ok, true);
    } finally {
      if (savedTmp === undefined) delete process.env.TMPDIR;
      else process.env.TMPDIR = savedTmp;
    }
    const mark = `${process.pid}-${startTimeOf(process.pid)}`;
    assert.match(await fs.readFile(log, 'utf8'), new RegExp(`^talvo-deploiement-${mark}-[A-Za-z0-9]{6}\n$`));
    assert.deepEqual(await fs.readdir(tmp), []);
  });

  it('leaves the owner and mode of the remote folders as they were, and what earlier runs left goes', async () => {
    await fakeDocker();
    await fs.chmod(fx.root, 0o777);
    await fs.chmod(path.join(fx.root, 'site'), 0o777);
    await fs.mkdir(path.join(fx.remoteDir, 'site'), { recursive: true, mode: 0o750 });
    await fs.chmod(fx.remoteDir, 0o750);
    await fs.chmod(path.join(fx.remoteDir, 'site'), 0o750);
    // The archive of an older version, and the archive's folder of a deployment ended before its unpack.
    await fs.writeFile(path.join(fx.remoteDir, '.talvo-deploiement.tar.gz'), 'ancienne archive');
    await fs.mkdir(path.join(fx.remoteDir, '.talvo-deploiement-Ab12Cd'), { mode: 0o700 });
    await fs.writeFile(path.join(fx.remoteDir, '.talvo-deploiement-Ab12Cd', 'envoi.tar.gz'), 'archive coupée');
    const saved = path.join(sshDir, 'archive.tar.gz');
    await standIn('tar', `${lastArgument}\ncp "$last" ${shellQuote(saved)}\nexec ${shellQuote(findOnPath('tar'))} "$@"`);
    assert.equal((await deploy(fx.req(fx.target))).ok, true);
    for (const dir of [fx.remoteDir, path.join(fx.remoteDir, 'site')]) {
      assert.equal((await fs.stat(dir)).mode & 0o7777, 0o750, dir);
    }
    assert.equal(await fs.readFile(path.join(fx.remoteDir, 'site', 'index.html'), 'utf8'), '<h1>Bonjour</h1>\n');
    assert.deepEqual((await fs.readdir(fx.remoteDir)).filter((name) => name.startsWith('.talvo')), []);
    // The pack holds no entry for the folder itself.
    const members = execFileSync('tar', ['-tzf', saved], { encoding: 'utf8' }).split('\n');
    assert.ok(members.includes('./compose.yaml'), members.join(' '));
    assert.equal(members.some((m) => m === './' || m === '.'), false, members.join(' '));
  });

  it('names the step that failed, whatever the length of the output', async () => {
    const bigOutput = "yes 'Étape 3/9 : construction' | head -c 1048576 >&2";
    const cases = [
      ['docker fails after a long build', 'docker', `${bigOutput}\nexit 1`,
        /^Fichiers copiés dans « .* » sur 127\.0\.0\.1, mais « docker compose up » a échoué \(code 1\) : /],
      ['the connection is lost after a long build', 'docker', `${bigOutput}\n${dropConnection}`,
        /^Fichiers copiés dans « .* » sur 127\.0\.0\.1, mais la connexion s’est interrompue pendant « docker compose up »/],
      ['the connection is lost during the unpack', 'tar', dropConnection, /^Échec du dépaquetage \(code 255\) : /],
    ];
    for (const [what, name, body, pattern] of cases) {
      await fs.rm(path.join(sshDir, 'bin', 'docker'), { force: true });
      await fs.rm(path.join(sshDir, 'bin', 'tar'), { force: true });
      await fs.rm(fx.remoteDir, { recursive: true, force: true });
      await standIn(name, body);
      await assert.rejects(deploy(fx.req(fx.target)), (err) => {
        assert.equal(err.name, 'UserError', `${what}: ${err.stack}`);
        assert.match(err.message, pattern, what);
        return true;
      });
      assert.deepEqual((await fs.readdir(fx.remoteDir)).filter((n) => n.startsWith('.talvo')), [], what);
    }
  });

  it('deploys only the sub-folder named by "path", checked like any path', async () => {
    await fakeDocker();
    const reply = await deploy(fx.req(fx.target, { path: 'site' }));
    assert.equal(reply.ok, true);
    assert.equal(await fs.readFile(path.join(fx.remoteDir, 'index.html'), 'utf8'), '<h1>Bonjour</h1>\n');
    assert.equal(await exists(path.join(fx.remoteDir, 'compose.yaml')), false);
    for (const bad of ['../projet', '/etc', 'sauvegardes/mission-1', 'compose.yaml', 'absent']) {
      await assert.rejects(deploy(fx.req(fx.target, { path: bad })), { name: 'UserError' }, bad);
    }
  });

  it('packs the very folder it checked while another process swaps it with a link to the outside', async () => {
    await fakeDocker();
    const outside = path.join(fx.base, 'dehors');
    await fs.mkdir(outside);
    await fs.writeFile(path.join(outside, 'cle-privee'), 'SECRET\n');
    await fs.symlink('../dehors', path.join(fx.root, 'lien'));
    const swapper = await startSwapper(fx.root, 'site', 'lien');
    let deployed = 0;
    try {
      for (let i = 0; i < 12; i += 1) {
        const remoteDir = path.join(fx.base, 'distant', `essai-${i}`);
        const reply = await deploy(fx.req({ ...fx.target, remoteDir }, { path: 'site' })).catch((err) => {
          assert.equal(err.name, 'UserError', err.stack);
          return { ok: false };
        });
        assert.equal(await exists(path.join(remoteDir, 'cle-privee')), false, `round ${i}: the outside was deployed`);
        if (reply.ok) {
          assert.equal(await fs.readFile(path.join(remoteDir, 'index.html'), 'utf8'), '<h1>Bonjour</h1>\n');
          deployed += 1;
        }
      }
    } finally {
      await stopSwapper(swapper);
    }
    assert.ok(deployed > 0, 'no deployment went through the swapped folder');
  });

  it('says clearly, after the copy, that docker is missing on the server', async () => {
    await rejectsWith(deploy(fx.req(fx.target)), /^Fichiers copiés dans « .* » sur 127\.0\.0\.1, mais Docker n’est pas installé sur le serveur/);
    assert.equal(await fs.readFile(path.join(fx.remoteDir, 'site', 'index.html'), 'utf8'), '<h1>Bonjour</h1>\n');
  });

  it('fails at once with a key that needs a passphrase', async () => {
    const started = Date.now();
    await rejectsWith(
      deploy(fx.req({ ...fx.target, keyPath: path.join(sshDir, 'user_key_secret') })),
      /^Connexion SSH refusée .*phrase secrète/,
    );
    assert.ok(Date.now() - started < 15000);
    assert.equal(await exists(fx.remoteDir), false);
  });

  it('gives clear errors for a missing key and a refused connection', async () => {
    await rejectsWith(deploy(fx.req({ ...fx.target, keyPath: path.join(sshDir, 'absent') })), /^Clé SSH introuvable/);
    await rejectsWith(deploy(fx.req({ ...fx.target, keyPath: 'relative/key' })), /^Chemin de clé absolu requis/);
    await rejectsWith(deploy(fx.req(null)), /^Cible de déploiement absente$/);
    // A port where nothing listens (taken from a server that is then closed).
    const closedPort = await new Promise((resolve) => {
      const srv = net.createServer().listen(0, '127.0.0.1', () => {
        const { port } = srv.address();
        srv.close(() => resolve(port));
      });
    });
    await rejectsWith(deploy(fx.req({ ...fx.target, port: closedPort })), new RegExp(`^Connexion refusée par 127\\.0\\.0\\.1:${closedPort}`));
  });

  it('never reads a host or user beginning with "-" as an option', async () => {
    await fakeDocker();
    // An ssh option file that would run a command if "-F…" were ever taken as an option.
    const marker = path.join(fx.base, 'marker');
    const cwd = process.cwd();
    process.chdir(fx.base);
    try {
      await fs.writeFile(path.join(fx.base, 'evil'), `ProxyCommand touch ${marker}\nLocalCommand touch ${marker}\n`);
      // Through the IPv6 loopback when there is one: scp needs the address in brackets.
      const address = await ipv6Loopback() ? '::1' : '127.0.0.1';
      setLookupForTests(async (host) => {
        assert.equal(host, '-Fevil');
        return [{ address, family: address === '::1' ? 6 : 4 }];
      });
      const reply = await deploy(fx.req({ ...fx.target, host: '-Fevil' }));
      assert.deepEqual([reply.ok, reply.adresse], [true, address]);
      assert.equal(await fs.readFile(path.join(fx.remoteDir, 'site', 'index.html'), 'utf8'), '<h1>Bonjour</h1>\n');
      setLookupForTests(null);
      await rejectsWith(deploy(fx.req({ ...fx.target, user: '-Fevil' })), /^Utilisateur SSH refusé par ssh : nom invalide$/);
      assert.equal(await exists(marker), false);
    } finally {
      process.chdir(cwd);
      setLookupForTests(null);
    }
  });

  it('refuses a remote folder holding quotes or ";" before anything runs', async () => {
    await fakeDocker();
    const marker = path.join(fx.base, 'marker');
    for (const remoteDir of [`${fx.remoteDir}';touch ${marker};'`, `${fx.remoteDir};touch ${marker}`, `${fx.remoteDir}"$(touch ${marker})"`]) {
      await rejectsWith(deploy(fx.req({ ...fx.target, remoteDir })), /^Dossier distant invalide$/);
    }
    assert.equal(await exists(marker), false);
    assert.equal(await exists(path.join(sshDir, 'docker.log')), false);
  });

  // Last: it restarts the server with another host key.
  it('refuses a server whose host key changed since the first contact', async () => {
    await fakeDocker();
    assert.equal((await deploy(fx.req(fx.target))).ok, true);
    await fs.rm(fx.remoteDir, { recursive: true });
    await fs.rm(path.join(sshDir, 'docker.log'));
    const port = sshd.port;
    await sshd.stop();
    sshd = await startSshd(sshDir, { hostKey: 'host_b', port });
    await rejectsWith(deploy(fx.req(fx.target)), /^La clé d’hôte du serveur 127\.0\.0\.1 a changé/);
    assert.equal(await exists(fx.remoteDir), false);
    assert.equal(await exists(path.join(sshDir, 'docker.log')), false);
  });
});
