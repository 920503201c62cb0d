#!/usr/bin/python3 -I
# Talvo Desktop's Office helper: the spreadsheet work that needs a real engine (recalculation, pivot
# tables, charts, VBA macros), done by a headless LibreOffice driven through its Python bridge.
#
# One request per run: a JSON object on standard input, one JSON object on standard output
# ({"ok": true, ...} or {"ok": false, "error": "<French sentence>"}). The worker gives it a private
# work folder holding the input workbook; the helper writes the result to "output" in that folder.
# Each run starts its own LibreOffice with a profile of its own (in the work folder), so runs never
# share or lock one, and ends it before answering.
#
# Time limits (seconds): TALVO_OFFICE_START_SECONDS for LibreOffice to answer (60),
# TALVO_OFFICE_WORK_SECONDS for the work on the document (150), TALVO_OFFICE_MACRO_SECONDS for the
# macro itself (180). Past a limit LibreOffice is killed and the request fails.
#
# Before LibreOffice starts, the helper cuts itself off every network (see isolate()): whatever a
# workbook names (linked pictures, OLE and DDE links, external data, web functions), LibreOffice reaches
# no address. Where the system cannot give that isolation, the request is refused and nothing is opened.
# TALVO_OFFICE_TEST_NO_NAMESPACES (for tests) makes the helper behave as on such a system. LibreOffice
# gets a /tmp and a /dev/shm of its own, held in memory within the job's bound ("memory" in the request,
# in bytes), and none of the user's session in its environment (see office_environment()).

import ctypes
import errno
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import uuid

SOFFICE = "/usr/lib/libreoffice/program/soffice.bin"
RESTART_REQUESTED = 81  # LibreOffice asks to be started again once its new profile is laid out


class Failure(Exception):
    """A failure whose message is the French sentence shown to the user."""


def seconds(name, default):
    try:
        value = float(os.environ.get(name, ""))
        return value if value > 0 else default
    except ValueError:
        return default


def reply(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n")
    sys.stdout.flush()


try:
    import uno
    from com.sun.star.beans import PropertyValue
    from com.sun.star.connection import NoConnectException
except ImportError:
    reply({"ok": False, "error": "LibreOffice et son pont Python (python3-uno) sont requis pour cette opération : "
                                 "ils ne sont pas installés sur ce PC."})
    sys.exit(0)


# Namespaces (linux/sched.h) and mount flags (linux/mount.h).
CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
MNT_DETACH = 0x2
# prctl options (linux/prctl.h) and the capability sets' layout (linux/capability.h).
PR_CAPBSET_DROP = 24
PR_SET_NO_NEW_PRIVS = 38
PR_CAP_AMBIENT = 47
PR_CAP_AMBIENT_CLEAR_ALL = 4
CAPABILITY_VERSION_3 = 0x20080522


class CapabilityHeader(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class CapabilityData(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]


NOT_ISOLATED = ("LibreOffice ne peut pas être coupé du réseau sur ce PC (%s) : le classeur n’a pas été ouvert, car ce "
                "qu’il contient (images liées, liens, données externes) pourrait faire contacter des adresses du réseau.")


def isolate(workdir, memory):
    """Cuts this process, and everything it starts, off every network: a network namespace of its own, whose
    only interface is a loopback that stays down, and a mount namespace where /run is an empty folder, so that
    no daemon that resolves names or connects for others (name caches, resolvers, D-Bus) is reachable through
    its socket either. Without root, a user namespace that maps this user to itself allows both. Raises
    Failure where the system gives neither. Called while the helper has a single thread.

    In that mount namespace /tmp and /dev/shm are folders of its own (see private_temporary_folders()): no
    socket the user's session keeps there (the X server's, an SSH agent's, a local service's) is reachable.

    Then no capability is left to this process or to anything it starts, root's included, and none can be
    gained through a set-user-ID program: nothing LibreOffice runs (a macro's Shell included) can enter
    another namespace or lift the mask over /run."""
    if os.environ.get("TALVO_OFFICE_TEST_NO_NAMESPACES"):
        raise Failure(NOT_ISOLATED % "espaces de noms refusés : Operation not permitted")
    libc = ctypes.CDLL(None, use_errno=True)
    libc.unshare.argtypes = (ctypes.c_int,)
    libc.mount.argtypes = (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p)
    libc.umount2.argtypes = (ctypes.c_char_p, ctypes.c_int)
    uid, gid = os.geteuid(), os.getegid()
    attempts = ([CLONE_NEWNET | CLONE_NEWNS] if uid == 0 else []) + [CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS]
    error = 0
    for flags in attempts:
        if libc.unshare(flags) == 0:
            break
        error = ctypes.get_errno()
    else:
        raise Failure(NOT_ISOLATED % ("espaces de noms refusés : %s" % os.strerror(error)))
    if flags & CLONE_NEWUSER:
        try:
            # The user stays who they are inside: their files keep their owner.
            maps = (("uid_map", "%d %d 1" % (uid, uid)), ("setgroups", "deny"), ("gid_map", "%d %d 1" % (gid, gid)))
            for name, text in maps:
                with open("/proc/self/" + name, "w") as f:
                    f.write(text)
        except OSError as e:
            raise Failure(NOT_ISOLATED % ("identité impossible à garder : %s" % e.strerror))
    # Nothing mounted here reaches the system's own mounts.
    if libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        raise Failure(NOT_ISOLATED % ("montages non privés : %s" % os.strerror(ctypes.get_errno())))
    masked = ["/run"]
    if os.path.isdir("/var/run") and os.path.realpath("/var/run") != "/run":
        masked.append("/var/run")
    for folder in masked:
        if libc.mount(b"tmpfs", folder.encode(), b"tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, b"mode=755,size=64k") != 0:
            raise Failure(NOT_ISOLATED % ("%s impossible à masquer : %s" % (folder, os.strerror(ctypes.get_errno()))))
    private_temporary_folders(libc, workdir, memory)
    try:
        with open("/proc/self/net/dev") as f:
            interfaces = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    except OSError as e:
        raise Failure(NOT_ISOLATED % ("interfaces illisibles : %s" % e.strerror))
    if interfaces != ["lo"]:
        raise Failure(NOT_ISOLATED % ("interfaces encore visibles : %s" % ", ".join(interfaces)))
    drop_capabilities(libc)


STAGING = "/run/talvo-office"  # under the mask over /run, only while the folders are laid out
TEMPORARY_FOLDERS = ("/tmp", "/dev/shm")


def private_temporary_folders(libc, workdir, memory):
    """Mounts over /tmp and /dev/shm two folders of one new memory file system of at most `memory` bytes, the
    bound of the job's memory (the worker counts what it holds with the job's processes). They start empty,
    and what anything writes there is gone once the last process of this namespace has ended. The work
    folder, when it lies in one of them, is mounted back at its own path, the same folder as the worker's."""
    work = os.path.realpath(workdir)
    try:
        work_fd = os.open(work, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as e:
        raise Failure(NOT_ISOLATED % ("dossier de travail inaccessible : %s" % e.strerror))

    def mount(source, target, fstype, flags, options):
        if libc.mount(source, target.encode(), fstype, flags, options) != 0:
            raise Failure(NOT_ISOLATED % ("%s impossible à remplacer : %s" % (target, os.strerror(ctypes.get_errno()))))

    try:
        os.mkdir(STAGING, 0o700)
        mount(b"talvo-office", STAGING, b"tmpfs", MS_NOSUID | MS_NODEV, b"mode=700,size=%d" % memory)
        for folder in TEMPORARY_FOLDERS:
            if not os.path.isdir(folder):
                continue
            own = os.path.join(STAGING, os.path.basename(folder))
            os.mkdir(own)
            os.chmod(own, 0o1777)
            mount(own.encode(), folder, None, MS_BIND, None)
            if work.startswith(folder + "/"):
                os.makedirs(work, 0o700)
                mount(b"/proc/self/fd/%d" % work_fd, work, None, MS_BIND, None)
        # The two folders keep the file system; its own root is no longer reachable.
        if libc.umount2(STAGING.encode(), MNT_DETACH) != 0:
            raise Failure(NOT_ISOLATED % ("%s impossible à retirer : %s" % (STAGING, os.strerror(ctypes.get_errno()))))
        os.rmdir(STAGING)
    except OSError as e:
        raise Failure(NOT_ISOLATED % ("dossiers temporaires impossibles à préparer : %s" % e.strerror))
    finally:
        os.close(work_fd)


def drop_capabilities(libc):
    libc.prctl.argtypes = (ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong)
    try:
        with open("/proc/sys/kernel/cap_last_cap") as f:
            last = int(f.read())
    except (OSError, ValueError):
        last = 63
    for cap in range(last + 1):
        if libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 and ctypes.get_errno() != errno.EINVAL:
            raise Failure(NOT_ISOLATED % ("privilèges impossibles à retirer : %s" % os.strerror(ctypes.get_errno())))
    libc.prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0)
    header = CapabilityHeader(CAPABILITY_VERSION_3, 0)
    if (libc.capset(ctypes.byref(header), ctypes.byref((CapabilityData * 2)())) != 0
            or libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0):
        raise Failure(NOT_ISOLATED % ("privilèges impossibles à retirer : %s" % os.strerror(ctypes.get_errno())))
    with open("/proc/self/status") as f:
        left = [line.split(":")[0] for line in f if line.startswith("Cap") and int(line.split(":")[1], 16) != 0]
    if left:
        raise Failure(NOT_ISOLATED % ("privilèges restants : %s" % ", ".join(left)))


# What LibreOffice is handed of the environment: where programs are, the user's home folder, and the
# language, formats and time zone of the session. Nothing else of the user's session (display, session bus,
# SSH agent, proxies, the worker's own settings) reaches it or what a macro starts.
KEPT_VARIABLES = ("PATH", "HOME", "LANG", "LANGUAGE", "TZ")


def office_environment():
    return {name: value for name, value in os.environ.items() if name in KEPT_VARIABLES or name.startswith("LC_")}


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


class Office:
    """One headless LibreOffice process with a private profile, reached over a private pipe."""

    def __init__(self, workdir):
        self.profile = os.path.join(workdir, "profil")
        os.mkdir(self.profile, 0o700)
        # LibreOffice's temporary files go to its own /tmp.
        self.env = office_environment()
        # Named after the work folder.
        self.pipe = os.path.basename(os.path.normpath(workdir)) + "-" + uuid.uuid4().hex
        self.proc = None
        self.killed = False
        self.lock = threading.Lock()

    def _spawn(self):
        # Same process group as the helper: whoever ends the helper's group ends LibreOffice too.
        return subprocess.Popen(
            [SOFFICE, "--headless", "--invisible", "--nologo", "--norestore", "--nodefault", "--nolockcheck",
             "-env:UserInstallation=" + uno.systemPathToFileUrl(self.profile),
             "--accept=pipe,name=%s;urp;" % self.pipe],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)

    def start(self, limit):
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        deadline = time.monotonic() + limit
        try:
            # A first run that only lays out the new profile: a listening LibreOffice started on an empty
            # profile would otherwise stop once to ask for a restart, which costs more.
            subprocess.run([SOFFICE, "--headless", "--nologo", "--norestore", "--nodefault", "--terminate_after_init",
                            "-env:UserInstallation=" + uno.systemPathToFileUrl(self.profile)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=limit,
                           env=self.env)
        except subprocess.TimeoutExpired:
            raise Failure("LibreOffice n’a pas répondu dans les %d s : opération abandonnée." % limit)
        except OSError as e:
            raise Failure("LibreOffice n’a pas pu être lancé : %s" % e.strerror)
        try:
            self.proc = self._spawn()
        except OSError as e:
            raise Failure("LibreOffice n’a pas pu être lancé : %s" % e.strerror)
        restarts = 0
        while True:
            code = self.proc.poll()
            if code == RESTART_REQUESTED and restarts < 2:
                restarts += 1
                self.proc = self._spawn()
            elif code is not None:
                raise Failure("LibreOffice s’est arrêté au démarrage (code %d)." % code)
            try:
                ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % self.pipe)
                break
            except NoConnectException:
                if time.monotonic() > deadline:
                    self.kill()
                    raise Failure("LibreOffice n’a pas répondu dans les %d s : opération abandonnée." % limit)
                time.sleep(0.05)
        self.ctx = ctx
        self.smgr = ctx.ServiceManager
        self.desktop = self.smgr.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)

    def kill(self):
        with self.lock:
            self.killed = True
            if self.proc is not None and self.proc.poll() is None:
                try:
                    self.proc.kill()
                except OSError:
                    pass

    def close(self):
        if self.proc is None:
            return
        if self.proc.poll() is None and not self.killed:
            try:
                self.desktop.terminate()
            except Exception:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.kill()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        # The sockets of LibreOffice's pipes are in its own /tmp, gone with it.
        shutil.rmtree(self.profile, ignore_errors=True)

    def load(self, path, macros=False):
        # MacroExecutionMode 4 runs macros without asking (the user confirmed this macro);
        # 0 never runs any: the plain operations never execute what a workbook holds.
        ext = os.path.splitext(path)[1].lower()
        if ext not in IMPORT_FILTERS:
            raise Failure("Le fichier n’est pas un classeur .xlsx, .xlsm, .xlsb ou .xls.")
        args = (prop("Hidden", True), prop("ReadOnly", False), prop("MacroExecutionMode", 4 if macros else 0),
                prop("UpdateDocMode", 0), prop("FilterName", IMPORT_FILTERS[ext]))
        try:
            doc = self.desktop.loadComponentFromURL(uno.systemPathToFileUrl(path), "_blank", 0, args)
        except Exception as e:
            raise Failure("Le classeur n’a pas pu être ouvert : %s" % message_of(e))
        if doc is None or not hasattr(doc, "Sheets"):
            if doc is not None:
                doc.close(True)
            raise Failure("Le fichier n’est pas un classeur %s : son contenu est d’un autre format, ou illisible." % ext)
        return doc


def message_of(e):
    text = getattr(e, "Message", None) or str(e)
    # Drop LibreOffice's source locations (" at ./sc/source/...:123").
    return re.sub(r"\s+at \./\S+:\d+", "", text).strip() or type(e).__name__


FILTERS = {".xlsx": "Calc MS Excel 2007 XML", ".xlsm": "Calc MS Excel 2007 VBA XML"}
# A workbook is opened by the import filter of the kind its name says, never as whatever LibreOffice would
# recognise in its content (a flat OpenDocument file under a .xlsx name is refused, not read as such).
IMPORT_FILTERS = {**FILTERS, ".xlsb": "Calc MS Excel 2007 Binary", ".xls": "MS Excel 97"}


def store(doc, path):
    ext = os.path.splitext(path)[1].lower()
    try:
        doc.storeToURL(uno.systemPathToFileUrl(path), (prop("FilterName", FILTERS.get(ext, FILTERS[".xlsx"])),))
    except Exception as e:
        raise Failure("La copie n’a pas pu être enregistrée : %s" % message_of(e))


def sheet_named(doc, name):
    sheets = doc.Sheets
    if name is None or name == "":
        return sheets.getByIndex(0)
    if not isinstance(name, str) or not sheets.hasByName(name):
        raise Failure("Feuille introuvable : « %s »." % name)
    return sheets.getByName(name)


def used_range(sheet):
    cursor = sheet.createCursor()
    cursor.gotoEndOfUsedArea(False)
    end = cursor.RangeAddress
    return sheet.getCellRangeByPosition(0, 0, end.EndColumn, end.EndRow)


def range_of(sheet, ref):
    if ref is None or ref == "":
        return used_range(sheet)
    if not isinstance(ref, str) or not re.fullmatch(r"\$?[A-Za-z]{1,3}\$?[0-9]{1,7}(:\$?[A-Za-z]{1,3}\$?[0-9]{1,7})?", ref):
        raise Failure("Plage invalide : « %s » (exemple : A1:D20)." % ref)
    try:
        return sheet.getCellRangeByName(ref.replace("$", ""))
    except Exception:
        raise Failure("Plage invalide : « %s » (exemple : A1:D20)." % ref)


def new_sheet(doc, name, default):
    name = name if isinstance(name, str) and name.strip() else default
    sheets = doc.Sheets
    if sheets.hasByName(name):
        raise Failure("La feuille « %s » existe déjà dans le classeur." % name)
    sheets.insertNewByName(name, sheets.getCount())
    return sheets.getByName(name)


# --- operations -----------------------------------------------------------------------------------

# Formula cells whose result is an error are listed in the reply (the first ones), so that a function
# this LibreOffice cannot compute never passes for a value.
MAX_LISTED_ERRORS = 50
STORAGE_PREFIX = re.compile(r"_xl(?:fn|ws|pm)\.", re.I)
# LibreOffice writes a function name it does not know in lower case.
UNKNOWN_FUNCTION = re.compile(r"((?:_xl(?:fn|ws)\.)*)([a-z][a-z0-9._]*)\(")


def column_name(n):
    s = ""
    n += 1
    while n > 0:
        n, r = divmod(n - 1, 26)
        s = chr(65 + r) + s
    return s


def formula_errors(doc):
    from com.sun.star.sheet.FormulaResult import ERROR
    listed, count = [], 0
    for i in range(doc.Sheets.getCount()):
        sheet = doc.Sheets.getByIndex(i)
        for addr in sheet.queryFormulaCells(ERROR).RangeAddresses:
            for row in range(addr.StartRow, addr.EndRow + 1):
                for col in range(addr.StartColumn, addr.EndColumn + 1):
                    count += 1
                    if len(listed) >= MAX_LISTED_ERRORS:
                        continue
                    cell = sheet.getCellByPosition(col, row)
                    text = cell.getPropertyValue("FormulaLocal")
                    unknown = []
                    for m in UNKNOWN_FUNCTION.finditer(re.sub(r'"(?:[^"]|"")*"', '""', text)):
                        name = m.group(2).upper()
                        if name not in unknown:
                            unknown.append(name)
                    # Shown as written: without the storage prefixes, unknown names in capitals.
                    shown = "".join(part if part.startswith('"') else STORAGE_PREFIX.sub("", UNKNOWN_FUNCTION.sub(
                        lambda m: m.group(2).upper() + "(", part)) for part in re.split(r'("(?:[^"]|"")*")', text))
                    entry = {"sheet": sheet.Name, "cell": "%s%d" % (column_name(col), row + 1), "formula": shown,
                             "error": cell.String}
                    if unknown:
                        entry["unknownFunctions"] = unknown
                    listed.append(entry)
    return listed, count


def op_recalculer(office, req):
    doc = office.load(req["input"])
    try:
        doc.calculateAll()
        formulas = 0
        for i in range(doc.Sheets.getCount()):
            from com.sun.star.sheet.CellFlags import FORMULA
            ranges = doc.Sheets.getByIndex(i).queryContentCells(FORMULA)
            for addr in ranges.RangeAddresses:
                formulas += (addr.EndColumn - addr.StartColumn + 1) * (addr.EndRow - addr.StartRow + 1)
        errors, count = formula_errors(doc)
        store(doc, req["output"])
        out = {"formulas": formulas}
        if count:
            out["formulaErrors"] = errors
            out["formulaErrorCount"] = count
        return out
    finally:
        doc.close(True)


FUNCTIONS = {"sum": "SUM", "count": "COUNT", "average": "AVERAGE", "min": "MIN", "max": "MAX"}


def check_tcd(req):
    rows, columns, values = req.get("rows") or [], req.get("columns") or [], req.get("values")
    if not isinstance(rows, list) or not isinstance(columns, list) or not all(isinstance(x, str) for x in rows + columns):
        raise Failure("« rows » et « columns » : listes de noms de colonnes attendues.")
    if not isinstance(values, list) or not values:
        raise Failure("« values » : au moins une valeur à résumer est requise, par exemple "
                      "[{\"field\": \"Montant\", \"function\": \"sum\"}].")
    for v in values:
        if not isinstance(v, dict) or not isinstance(v.get("field"), str):
            raise Failure("Chaque valeur : {\"field\": nom de colonne, \"function\": sum, count, average, min ou max}.")
        if v.get("function", "sum") not in FUNCTIONS:
            raise Failure("Fonction inconnue : « %s » (sum, count, average, min ou max)." % v.get("function"))
    if not rows and not columns:
        raise Failure("Au moins un champ en ligne (« rows ») ou en colonne (« columns ») est requis.")


# The labels LibreOffice gives the data fields ("Sum - Montant").
FUNCTION_LABELS = {"sum": "Sum", "count": "Count", "average": "Average", "min": "Min", "max": "Max"}


def op_tcd(office, req):
    from com.sun.star.sheet.DataPilotFieldOrientation import ROW, COLUMN, DATA
    from com.sun.star.table import CellAddress

    rows, columns, values = req.get("rows") or [], req.get("columns") or [], req.get("values")
    doc = office.load(req["input"])
    try:
        source = sheet_named(doc, req.get("sheet"))
        rng = range_of(source, req.get("range"))
        target = new_sheet(doc, req.get("target"), "TCD")
        tables = target.getDataPilotTables()
        desc = tables.createDataPilotDescriptor()
        desc.SourceRange = rng.RangeAddress
        fields = desc.DataPilotFields
        # The fields are the columns of the source range, in order, named by the engine after their first
        # cell; LibreOffice adds a "Data" layout field after them and renames a column of that name (or a
        # repeated name) "Data2". The user names a column by its first cell: the two names are mapped.
        width = rng.RangeAddress.EndColumn - rng.RangeAddress.StartColumn + 1
        headers = [rng.getCellByPosition(i, 0).String for i in range(width)]
        engine = [fields.getByIndex(i).Name for i in range(min(width, fields.getCount()))]

        def field(name):
            found = [i for i, h in enumerate(headers[:len(engine)]) if h == name]
            if not found:
                raise Failure("Colonne introuvable dans la plage source : « %s » (colonnes : %s)."
                              % (name, ", ".join(h for h in headers if h)))
            if len(found) > 1:
                raise Failure("La plage source a %d colonnes nommées « %s » : renommez-les pour les distinguer."
                              % (len(found), name))
            return fields.getByIndex(found[0]), engine[found[0]] != name

        for name in rows:
            f, renamed = field(name)
            f.Orientation = ROW
            if renamed:
                f.setName(name)
        for name in columns:
            f, renamed = field(name)
            f.Orientation = COLUMN
            if renamed:
                f.setName(name)
        for v in values:
            fn = v.get("function", "sum")
            f, renamed = field(v["field"])
            f.Orientation = DATA
            f.Function = uno.Enum("com.sun.star.sheet.GeneralFunction", FUNCTIONS[fn])
            if renamed:
                f.setName("%s - %s" % (FUNCTION_LABELS[fn], v["field"]))
        addr = CellAddress()
        addr.Sheet = target.RangeAddress.Sheet
        addr.Column = 0
        addr.Row = 0
        tables.insertNewByName("TCD1", addr, desc)
        store(doc, req["output"])
        rename_cache_fields(req["output"], engine, headers[:len(engine)])
        return {"sheet": target.Name}
    finally:
        doc.close(True)


CACHE_DEFINITION = re.compile(r"xl/pivotCache/pivotCacheDefinition\d+\.xml")
CACHE_FIELD_NAME = re.compile(r'(<cacheField\b[^>]*?\bname=")([^"]*)(")')


def rename_cache_fields(path, engine, headers):
    """The saved pivot cache names its fields as the engine does ("Data2"); a spreadsheet that refreshes the
    table matches them with the source's first row. The cache of this source gets the names of that row,
    each one that is unique and not empty."""
    import zipfile
    from xml.sax.saxutils import escape, unescape
    wanted = [h if h and headers.count(h) == 1 else e for e, h in zip(engine, headers)]
    if wanted == engine:
        return
    with zipfile.ZipFile(path) as src:
        infos = src.infolist()
        parts = {i.filename: src.read(i.filename) for i in infos}
    changed = False
    for name, data in parts.items():
        if not CACHE_DEFINITION.fullmatch(name):
            continue
        text = data.decode("utf-8")
        found = [unescape(m.group(2), {"&quot;": '"'}) for m in CACHE_FIELD_NAME.finditer(text)]
        if found != engine:
            continue
        names = iter(wanted)
        text = CACHE_FIELD_NAME.sub(lambda m: m.group(1) + escape(next(names), {'"': "&quot;"}) + m.group(3), text)
        parts[name] = text.encode("utf-8")
        changed = True
    if not changed:
        return
    temp = path + ".tmp"
    with zipfile.ZipFile(temp, "w") as out:
        for info in infos:
            out.writestr(info, parts[info.filename], compress_type=info.compress_type)
    os.replace(temp, path)


CHARTS = {
    "column": ("com.sun.star.chart.BarDiagram", False),
    "bar": ("com.sun.star.chart.BarDiagram", True),
    "line": ("com.sun.star.chart.LineDiagram", False),
    "pie": ("com.sun.star.chart.PieDiagram", False),
    "area": ("com.sun.star.chart.AreaDiagram", False),
    "scatter": ("com.sun.star.chart.XYDiagram", False),
}


def check_graphique(req):
    kind = req.get("type") or "column"
    if not isinstance(kind, str) or kind not in CHARTS:
        raise Failure("Type de graphique inconnu : « %s » (column, bar, line, pie, area ou scatter)." % kind)
    if req.get("title") is not None and not isinstance(req.get("title"), str):
        raise Failure("« title » : texte attendu.")
    if req.get("target") is not None and not isinstance(req.get("target"), str):
        raise Failure("« target » : nom de feuille attendu.")


def op_graphique(office, req):
    from com.sun.star.awt import Rectangle
    kind = req.get("type") or "column"
    title = req.get("title")
    doc = office.load(req["input"])
    try:
        source = sheet_named(doc, req.get("sheet"))
        rng = range_of(source, req.get("range"))
        target = source if not req.get("target") else (
            doc.Sheets.getByName(req["target"]) if doc.Sheets.hasByName(req["target"])
            else new_sheet(doc, req["target"], "Graphique"))
        addr = rng.RangeAddress
        # Place the chart beside the data (or at the top of another sheet): 16 x 9 cm.
        rect = Rectangle()
        if target.Name == source.Name:
            after = source.getCellByPosition(addr.EndColumn + 2, addr.StartRow)
            rect.X, rect.Y = after.Position.X, after.Position.Y
        else:
            rect.X, rect.Y = 1000, 1000
        rect.Width, rect.Height = 16000, 9000
        charts = target.getCharts()
        name = "Graphique%d" % (charts.getCount() + 1)
        charts.addNewByName(name, rect, (addr,), True, True)
        chart = charts.getByName(name).getEmbeddedObject()
        service, vertical = CHARTS[kind]
        diagram = chart.createInstance(service)
        chart.setDiagram(diagram)
        if service.endswith("BarDiagram"):
            diagram.Vertical = vertical
        if title:
            chart.HasMainTitle = True
            chart.Title.String = title
        store(doc, req["output"])
        return {"sheet": target.Name, "chart": name}
    finally:
        doc.close(True)


MACRO_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]{0,63}")


def basic_literal(value):
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, (int, float)):
        return repr(float(value)) if isinstance(value, float) else str(value)
    return None


def module_source(code):
    # A .bas export starts with "Attribute VB_Name = ..." lines that belong to the file, not to the code.
    lines = code.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    name = None
    kept = []
    for line in lines:
        m = re.match(r'\s*Attribute\s+VB_Name\s*=\s*"([^"]*)"', line, re.I)
        if m:
            name = m.group(1)
            continue
        if re.match(r"\s*Attribute\s+VB_\w+", line, re.I):
            continue
        kept.append(line)
    body = "\n".join(kept)
    if not re.search(r"^\s*Option\s+VBASupport\s+1", body, re.I | re.M):
        body = "Option VBASupport 1\n" + body
    return name, body


def check_macro(req):
    macro = req.get("macro")
    parts = macro.split(".") if isinstance(macro, str) else []
    if not 1 <= len(parts) <= 2 or not all(MACRO_NAME.fullmatch(p) for p in parts):
        raise Failure("Nom de macro invalide : « Macro » ou « Module.Macro »")
    arguments = req.get("arguments") or []
    if not isinstance(arguments, list) or len(arguments) > 10:
        raise Failure("arguments : liste de 10 valeurs au plus")
    for a in arguments:
        if not isinstance(a, (bool, int, float, str)) or (isinstance(a, str) and len(a) > 2000):
            raise Failure("Arguments acceptés : texte (≤ 2000), nombre ou booléen")
    module = req.get("module")
    if module is not None and (not isinstance(module, str) or not module.strip()):
        raise Failure("module : code .bas non vide, 200 000 octets au plus")


def op_macro(office, req):
    from com.sun.star.script import ModuleInfo
    from com.sun.star.script.ModuleType import NORMAL

    macro = req["macro"]
    parts = macro.split(".")
    arguments = req.get("arguments") or []
    module = req.get("module")

    disable_vba_events(office)
    doc = office.load(req["input"], macros=True)
    try:
        libs = doc.BasicLibraries
        libs.VBACompatibilityMode = True
        project = libs.ProjectName or "VBAProject"
        if not libs.hasByName(project):
            libs.createLibrary(project)
        libs.ProjectName = project
        libs.loadLibrary(project)
        lib = libs.getByName(project)

        module_name = parts[0] if len(parts) == 2 else None
        if isinstance(module, str):
            named, body = module_source(module)
            if module_name is None:
                module_name = named if named and MACRO_NAME.fullmatch(named) else "Module1"
            if lib.hasByName(module_name):
                lib.removeByName(module_name)
            if lib.hasModuleInfo(module_name):
                lib.removeModuleInfo(module_name)
            info = ModuleInfo()
            info.ModuleType = NORMAL
            lib.insertModuleInfo(module_name, info)
            lib.insertByName(module_name, body)
        sub = parts[-1]
        if module_name is None:
            pattern = re.compile(r"^\s*(Public\s+|Private\s+)?(Sub|Function)\s+%s\b" % re.escape(sub), re.I | re.M)
            found = [m for m in lib.getElementNames() if pattern.search(lib.getByName(m) or "")]
            if not found:
                raise Failure("Macro introuvable dans le classeur : « %s »." % macro)
            module_name = found[0]
        elif not lib.hasByName(module_name):
            raise Failure("Module introuvable dans le classeur : « %s »." % module_name)

        # The macro is called from a wrapper that turns a Basic error into a text: LibreOffice's
        # scripting bridge itself reports none. The wrapper is removed before the copy is saved.
        wrapper = "TalvoAppel" + uuid.uuid4().hex[:8]
        params = ", ".join("a%d" % i for i in range(len(arguments)))
        call = "%s.%s" % (module_name, sub) + ((" " + params) if params else "")
        code = ("Option VBASupport 1\nFunction TalvoAppel(%s)\n  On Error GoTo Echec\n  TalvoAppel = \"\"\n  %s\n"
                "  Exit Function\nEchec:\n  TalvoAppel = \"Erreur \" & Err.Number & \" : \" & Err.Description\n"
                "End Function\n") % (params, call)
        info = ModuleInfo()
        info.ModuleType = NORMAL
        lib.insertModuleInfo(wrapper, info)
        lib.insertByName(wrapper, code)
        script = doc.getScriptProvider().getScript(
            "vnd.sun.star.script:%s.%s.TalvoAppel?language=Basic&location=document" % (project, wrapper))

        limit = seconds("TALVO_OFFICE_MACRO_SECONDS", 180)
        result = run_limited(office, limit, lambda: script.invoke(tuple(arguments), (), ()))
        if result is TIMED_OUT:
            raise Failure("La macro a dépassé %s : elle a été arrêtée et la copie retirée." % duration_text(limit))
        value = result[0] if isinstance(result, tuple) and result else None
        if value is None:
            raise Failure("La macro « %s » n’a pas pu être lancée : son code ne se compile pas avec le moteur de "
                          "macros de LibreOffice (erreur de syntaxe ou instruction non prise en charge). "
                          "La copie a été retirée." % macro)
        if value != "":
            raise Failure("La macro « %s » a échoué : %s. La copie a été retirée." % (macro, str(value).rstrip(". ")))
        lib.removeByName(wrapper)
        lib.removeModuleInfo(wrapper)
        store(doc, req["output"])
        return {"module": module_name, "macro": sub}
    finally:
        try:
            doc.close(True)
        except Exception:
            pass


def disable_vba_events(office):
    # Application.EnableEvents is one setting of the whole LibreOffice process: switched off in a
    # scratch document before the workbook is opened, no Workbook_Open or change handler ever runs.
    from com.sun.star.script import ModuleInfo
    from com.sun.star.script.ModuleType import NORMAL
    scratch = office.desktop.loadComponentFromURL("private:factory/scalc", "_blank", 0, (prop("Hidden", True),))
    try:
        libs = scratch.BasicLibraries
        libs.VBACompatibilityMode = True
        if not libs.hasByName("VBAProject"):
            libs.createLibrary("VBAProject")
        libs.ProjectName = "VBAProject"
        lib = libs.getByName("VBAProject")
        info = ModuleInfo()
        info.ModuleType = NORMAL
        lib.insertModuleInfo("TalvoEvenements", info)
        lib.insertByName("TalvoEvenements", "Option VBASupport 1\nFunction Couper()\n  Application.EnableEvents = False\n"
                                            "  Couper = Application.EnableEvents\nEnd Function\n")
        script = scratch.getScriptProvider().getScript(
            "vnd.sun.star.script:VBAProject.TalvoEvenements.Couper?language=Basic&location=document")
        state = script.invoke((), (), ())[0]
        if state is not False:
            raise Failure("Les événements des macros n’ont pas pu être désactivés : la macro n’est pas lancée.")
    finally:
        scratch.close(True)


TIMED_OUT = object()


def run_limited(office, limit, fn):
    timer = threading.Timer(limit, office.kill)
    timer.daemon = True
    timer.start()
    try:
        return fn()
    except Exception:
        if office.killed:
            return TIMED_OUT
        raise
    finally:
        timer.cancel()


def duration_text(limit):
    if limit >= 60 and limit % 60 == 0:
        minutes = int(limit // 60)
        return "%d minute%s" % (minutes, "s" if minutes > 1 else "")
    return "%g s" % limit


OPERATIONS = {"recalculer": op_recalculer, "tcd": op_tcd, "graphique": op_graphique, "macro": op_macro}
CHECKS = {"tcd": check_tcd, "graphique": check_graphique, "macro": check_macro}


DEFAULT_MEMORY = 2 * 1024 * 1024 * 1024


def memory_bound(req):
    memory = req.get("memory")
    return memory if isinstance(memory, int) and not isinstance(memory, bool) and memory > 0 else DEFAULT_MEMORY


def main():
    try:
        req = json.loads(sys.stdin.readline() or "null")
    except ValueError:
        req = None
    if not isinstance(req, dict) or req.get("op") not in OPERATIONS:
        reply({"ok": False, "error": "Demande invalide pour l’assistant Office."})
        return
    for key in ("input", "output", "workdir"):
        if not isinstance(req.get(key), str) or not os.path.isabs(req[key]):
            reply({"ok": False, "error": "Demande invalide pour l’assistant Office."})
            return
    office = None
    watchdog = None
    try:
        # Arguments are checked before LibreOffice is started.
        if req["op"] in CHECKS:
            CHECKS[req["op"]](req)
        isolate(req["workdir"], memory_bound(req))
        office = Office(req["workdir"])
        office.start(seconds("TALVO_OFFICE_START_SECONDS", 60))
        # The work on the document has its own bound; the macro run has the macro's.
        work_limit = seconds("TALVO_OFFICE_WORK_SECONDS", 150)
        if req["op"] == "macro":
            work_limit += seconds("TALVO_OFFICE_MACRO_SECONDS", 180)
        watchdog = threading.Timer(work_limit, office.kill)
        watchdog.daemon = True
        watchdog.start()
        try:
            result = OPERATIONS[req["op"]](office, req)
        except Failure:
            raise
        except Exception as e:
            if office.killed:
                raise Failure("LibreOffice n’a pas terminé dans les %s : opération abandonnée." % duration_text(work_limit))
            raise Failure("LibreOffice a échoué : %s" % message_of(e))
        if office.killed:
            raise Failure("LibreOffice n’a pas terminé dans les %s : opération abandonnée." % duration_text(work_limit))
        out = {"ok": True}
        out.update(result)
        reply(out)
    except Exception as e:
        try:
            os.unlink(req["output"])
        except OSError:
            pass
        reply({"ok": False, "error": str(e) if isinstance(e, Failure) else "L’assistant Office a échoué : %s" % message_of(e)})
    finally:
        if watchdog is not None:
            watchdog.cancel()
        if office is not None:
            office.close()


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
