const { invoke } = window.talvoShell.core;
const { listen } = window.talvoShell.event;

// Host of the online service, as shown to the user in the login message.
const HOTE_SERVICE = 'talvo.fr';
const JOURNAL_MAX = 40000;
const PERIODE_STATUT = 5000;

const LIBELLES = {
  creation: 'créé',
  mkdir: 'dossier créé',
  copy: 'copié',
  move: 'déplacé',
  modification: 'modifié',
  delete: 'supprimé (copie gardée)',
  macro: 'macro VBA exécutée sur une copie',
};

let mission = null;
let applications = [];
let activeSession = null;
const handled = new Set();

const $ = (id) => document.getElementById(id);

function texte(erreur) {
  return erreur instanceof Error ? `${erreur.name}: ${erreur.message}` : String(erreur);
}

function log(value) {
  const box = $('log');
  const ligne = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
  box.textContent = (box.textContent + '\n' + ligne).slice(-JOURNAL_MAX);
  box.scrollTop = box.scrollHeight;
}

const logErreur = (erreur) => log(texte(erreur));

function bind(id, action) {
  const bouton = $(id);
  bouton.addEventListener('click', async () => {
    bouton.disabled = true;
    try {
      await action();
    } catch (erreur) {
      logErreur(erreur);
    } finally {
      bouton.disabled = false;
    }
  });
}

function setStatus(message) {
  $('status').textContent = message;
}

async function stopped() {
  mission = null;
  activeSession = null;
  handled.clear();
  setStatus('Desktop désactivé');
  await invoke('revoke');
  log('Permissions retirées.');
  await confirmations().catch(logErreur);
}

function renderApplications() {
  const conteneur = $('applications');
  conteneur.replaceChildren();
  applications.forEach((fenetre, index) => {
    const label = document.createElement('label');
    label.className = 'case';
    const boite = document.createElement('input');
    boite.type = 'checkbox';
    boite.dataset.index = String(index);
    label.append(boite, `${fenetre.title} · ${fenetre.pid}`);
    conteneur.append(label);
  });
}

function applicationsChoisies() {
  return [...$('applications').querySelectorAll('input[type="checkbox"]')]
    .filter((boite) => boite.checked)
    .map((boite) => applications[Number(boite.dataset.index)]);
}

function grantRequest() {
  const coche = (id) => $(id).checked;
  const valeur = (id) => $(id).value.trim();
  const port = $('d-port').value;
  const terminal = coche('terminal');
  return {
    files: coche('files'),
    documents: coche('documents'),
    browser: coche('browser'),
    browserMcp: coche('browser-mcp'),
    deploy: coche('deploy'),
    deploiement: {
      host: valeur('d-host'),
      port: port === '' ? 22 : Number(port),
      user: valeur('d-user'),
      keyPath: valeur('d-key'),
      remoteDir: valeur('d-dir'),
      domain: valeur('d-domain'),
    },
    origins: $('origins').value.split(/\r?\n/).map((ligne) => ligne.trim()).filter((ligne) => ligne !== ''),
    applications: applicationsChoisies(),
    terminal,
    terminalAuto: terminal && coche('terminal-auto'),
    perimetre: terminal && coche('terminal-poste') ? 'poste' : 'dossier',
  };
}

function blocConfirmation(resume) {
  const bloc = document.createElement('div');
  bloc.className = 'confirmation';

  const bilan = document.createElement('p');
  bilan.textContent = `${resume.total} changement(s) dans ${resume.dossier || 'le dossier'} : `
    + `${resume.modifications} modifié(s), ${resume.deplacements} déplacé(s), `
    + `${resume.suppressions} supprimé(s), ${resume.creations} créé(s).`;

  const liste = document.createElement('ul');
  for (const entree of resume.apercu ?? []) {
    const libelle = Object.hasOwn(LIBELLES, entree.op) ? LIBELLES[entree.op] : entree.op;
    const item = document.createElement('li');
    item.textContent = entree.path
      ? `${libelle} : ${entree.path}`
      : `${libelle} : ${entree.from ?? ''} → ${entree.to ?? ''}`;
    liste.append(item);
  }

  const garder = document.createElement('button');
  garder.type = 'button';
  garder.className = 'primary';
  garder.textContent = 'Tout garder (effacer les copies)';

  const annuler = document.createElement('button');
  annuler.type = 'button';
  annuler.textContent = 'Tout annuler (restaurer)';

  async function finaliser(garde) {
    garder.disabled = true;
    annuler.disabled = true;
    try {
      const reponse = await invoke('journal_finaliser', { mission: resume.mission, garder: garde });
      log(garde ? 'Changements gardés, copies effacées.' : `Restauration terminée (${reponse.restaures} élément(s)).`);
    } catch (erreur) {
      logErreur(erreur);
    }
    await confirmations().catch(logErreur);
  }

  let arme = false;
  garder.addEventListener('click', () => finaliser(true));
  annuler.addEventListener('click', () => {
    if (!arme) {
      arme = true;
      annuler.textContent = 'Confirmer la restauration (les changements de l’agent sont mis de côté)';
      return;
    }
    finaliser(false);
  });

  bloc.append(bilan, liste, garder, annuler);
  return bloc;
}

async function confirmations() {
  const reponse = await invoke('journal_en_attente');
  const missions = reponse.missions ?? [];
  $('en-attente').replaceChildren(...missions.map(blocConfirmation));
  $('confirmations').hidden = missions.length === 0;
}

function premierTexte(evenement) {
  for (const valeur of [evenement.final, evenement.error, evenement.text, evenement.content]) {
    if (valeur !== undefined && valeur !== null && valeur !== '') return valeur;
  }
  return evenement.type;
}

async function onAgentEvent(evenement) {
  if (!evenement || mission === null || evenement.mission !== mission) return;
  if (activeSession !== null && evenement.sessionId !== activeSession) return;
  activeSession = evenement.sessionId ?? null;

  if (evenement.type === 'desktop_request') {
    const demande = evenement.desktopRequest;
    if (!demande || handled.has(demande.requestId)) return;
    handled.add(demande.requestId);

    let result;
    try {
      const data = await invoke('execute', {
        operation: { mission, action: demande.action, args: demande.args },
      });
      result = { ok: true, data };
    } catch (erreur) {
      result = { ok: false, error: texte(erreur) };
    }

    try {
      await invoke('reply', { sessionId: evenement.sessionId, requestId: demande.requestId, result });
    } catch (erreur) {
      logErreur(erreur);
      await stopped();
    }
    return;
  }

  log(premierTexte(evenement));
  if (evenement.type === 'done' || evenement.type === 'error') await stopped();
}

async function pollStatus() {
  const etat = await invoke('status');
  $('account-status').textContent = [
    etat.accountAuthorized === true ? 'Compte autorisé' : 'Compte non connecté ou hors pilote',
    etat.companionConnected === true ? 'compagnon connecté au VPS' : 'connexion Desktop non confirmée',
    etat.enabled === true ? 'mission autorisée' : 'aucune mission autorisée',
  ].join(' · ');
  if (mission !== null && etat.enabled !== true) await stopped();
}

bind('stop', stopped);

bind('bureau', async () => {
  const reponse = await invoke('choisir_bureau');
  $('folder-name').textContent = reponse.folder;
  $('files').checked = true;
  $('documents').checked = true;
});

bind('folder', async () => {
  const reponse = await invoke('choose_folder');
  $('folder-name').textContent = reponse.folder;
});

bind('refresh', async () => {
  if (mission !== null) throw new Error('Arrêter la mission avant de changer les permissions.');
  const reponse = await invoke('windows');
  applications = reponse.windows ?? [];
  renderApplications();
});

bind('activate', async () => {
  const request = grantRequest();
  const reponse = await invoke('grant', { request });
  mission = reponse.mission ?? null;
  setStatus('Desktop autorisé pour cette mission · expiration dans une heure');
  if (request.terminal) {
    const portee = request.perimetre === 'poste' ? 'sur tout le PC, zones protégées exclues' : 'dans ce dossier';
    log(`Permissions accordées (terminal ${portee}).`);
  } else {
    log('Permissions accordées pour une mission.');
  }
});

bind('login', async () => {
  try {
    const compte = await invoke('login', { email: $('email').value, password: $('password').value });
    const etat = await invoke('status');
    mission = etat.enabled === true ? etat.mission ?? null : null;
    activeSession = null;
    handled.clear();
    setStatus(mission !== null ? 'Desktop autorisé pour cette mission' : 'Desktop désactivé');
    $('account-status').textContent = compte.accountAuthorized === true
      ? 'Compte autorisé pour le pilote Desktop'
      : 'Compte connecté · hors pilote Desktop (cloud disponible)';
    if (compte.controlsInIde === true) {
      document.body.classList.add('ide-controls');
      log('Compagnon connecté. Choisissez le dossier, confirmez les permissions et donnez votre mission dans Mon compte ou dans le chat de '
        + `${HOTE_SERVICE}/ide.`);
    } else {
      log('Connexion réussie.');
    }
  } finally {
    $('password').value = '';
  }
});

bind('run', async () => {
  if (mission === null) throw new Error('Autoriser la mission desktop avant de commencer.');
  let reponse;
  try {
    reponse = await invoke('start_task', { goal: $('goal').value });
  } catch (erreur) {
    await stopped().catch(logErreur);
    throw erreur;
  }
  activeSession = reponse.sessionId ?? null;
  log('Mission démarrée.');
});

await listen('agent-event', (evenement) => {
  onAgentEvent(evenement.payload).catch(logErreur);
});

await confirmations().catch(logErreur);

setInterval(() => {
  pollStatus().catch(logErreur);
}, PERIODE_STATUT);
