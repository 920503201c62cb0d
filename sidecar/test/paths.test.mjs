import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { UserError } from '../lib/errors.mjs';
import { normalizeRel, refuseBackupsTree, resolveInRoot } from '../lib/paths.mjs';
import { makeFixture } from './helpers.mjs';

describe('resolveInRoot', () => {
  let fx;
  before(async () => {
    fx = await makeFixture();
    await fx.write('docs/a.txt', 'a');
    await fs.mkdir(path.join(fx.base, 'dehors'));
    await fs.writeFile(path.join(fx.base, 'dehors', 'secret.txt'), 's');
    await fs.symlink(path.join(fx.base, 'dehors'), fx.at('vers-dehors'));
    await fs.symlink(fx.at('docs'), fx.at('vers-docs'));
    await fs.symlink('a.txt', fx.at('docs/lien.txt'));
  });
  after(() => fx.cleanup());

  test('accepts plain relative paths and returns the canonical path', async () => {
    for (const [rel, expected] of [
      ['docs/./a.txt', 'docs/a.txt'],
      ['docs//a.txt', 'docs/a.txt'],
      ['nouveau/dossier/f.txt', 'nouveau/dossier/f.txt'],
      ['.', ''],
      ['docs/', 'docs'],
    ]) {
      assert.equal(await resolveInRoot(fx.req('x'), rel), path.join(fx.root, expected), rel);
    }
  });

  test('refuses escapes, hidden pieces and odd characters with a French sentence', async () => {
    const cases = [
      ['', 'Chemin relatif requis (séparateurs /)'],
      ['/etc/passwd', 'Chemin relatif requis (séparateurs /)'],
      ['C:/x', 'Chemin relatif requis (séparateurs /)'],
      ['a\\b', 'Chemin relatif requis (séparateurs /)'],
      ['x'.repeat(513), 'Chemin relatif requis (séparateurs /)'],
      ['../x', 'Chemin interdit'],
      ['docs/../../x', 'Chemin interdit'],
      ['..', 'Chemin interdit'],
      ['.git/config', 'Chemin interdit'],
      ['docs/.cache', 'Chemin interdit'],
      ['a\u0000b', 'Chemin interdit'],
      ['a\tb', 'Chemin interdit'],
      ['vers-dehors/secret.txt', 'Jonction ou lien refusé'],
      ['vers-dehors', 'Jonction ou lien refusé'],
      ['vers-docs/a.txt', 'Jonction ou lien refusé'],
      ['docs/lien.txt', 'Jonction ou lien refusé'],
    ];
    for (const [rel, message] of cases) {
      await assert.rejects(resolveInRoot(fx.req('x'), rel), (err) => {
        assert.ok(err instanceof UserError, `${JSON.stringify(rel)}: ${err}`);
        assert.equal(err.message, message, JSON.stringify(rel));
        return true;
      });
    }
    await assert.rejects(resolveInRoot(fx.req('x'), 42), UserError);
    await assert.rejects(resolveInRoot(fx.req('x'), 'docs/a.txt/b'), /n’est pas un dossier/);
  });

  test('mustExist refuses a missing path', async () => {
    await assert.rejects(resolveInRoot(fx.req('x'), 'absent.txt', { mustExist: true }), /Introuvable : « absent.txt »/);
    assert.equal(await resolveInRoot(fx.req('x'), 'docs/a.txt', { mustExist: true }), fx.at('docs/a.txt'));
  });

  test('a root given through a link is resolved; a missing root or mission folder is refused', async () => {
    await fs.symlink(fx.root, path.join(fx.base, 'racine-lien'));
    const req = { ...fx.req('x'), root: path.join(fx.base, 'racine-lien') };
    assert.equal(await resolveInRoot(req, 'docs/a.txt'), fx.at('docs/a.txt'));
    await assert.rejects(resolveInRoot({ ...fx.req('x'), root: path.join(fx.base, 'nulle-part') }, 'a'),
      /Le dossier autorisé est introuvable/);
    await assert.rejects(resolveInRoot({ ...fx.req('x'), root: 'relatif' }, 'a'), /Dossier autorisé absent/);
    await assert.rejects(resolveInRoot({ ...fx.req('x'), backups: undefined }, 'a'), /Dossier de la mission absent/);
  });
});

describe('the mission folder inside the granted folder', () => {
  let fx;
  before(async () => {
    fx = await makeFixture();
    await fx.write('projet/f.txt', 'f');
  });
  after(() => fx.cleanup());

  test('is never reachable, and neither is a folder holding it', async () => {
    const req = { ...fx.req('x'), backups: fx.at('projet/sauvegardes/mission') };
    for (const rel of ['projet/sauvegardes/mission', 'projet/sauvegardes/mission/journal.json']) {
      await assert.rejects(resolveInRoot(req, rel), /copies de la mission n’est pas accessible/, rel);
    }
    // The folders above it resolve, but their whole tree may not be deleted, moved or copied over.
    const above = await resolveInRoot(req, 'projet');
    await assert.rejects(refuseBackupsTree(req, above), /copies de la mission/);
    await assert.rejects(refuseBackupsTree(req, fx.root), /copies de la mission/);
    await refuseBackupsTree(req, await resolveInRoot(req, 'projet/f.txt'));
  });
});

test('normalizeRel gives the plain form or null', () => {
  assert.equal(normalizeRel('a//./b/'), 'a/b');
  assert.equal(normalizeRel('./'), '.');
  assert.equal(normalizeRel('../a'), null);
  assert.equal(normalizeRel(null), null);
});
