"""The files of the tools: text read as text, every file written whole under its name or not
at all, and the numbers of fixed PDB columns checked to fit them.  Python standard library.

    text = read_text(path)                   # OSError naming path when it is no text
    write_text(path, text)                   # a text file, whole or not at all
    write_with(path, lambda name: m.write_ccp4_map(name))   # what a library writes to a name
    line = "ATOM  ..." + atom_columns(xyz, occupancy, b)    # columns 31-66, or ColumnError
"""

import math
import os
import tempfile


# What the 8.3 columns of a coordinate hold.
COORDINATE_RANGE = (-999.999, 9999.999)


class ColumnError(ValueError):
    """A number that is no finite number or does not fit its fixed columns."""


def read_text(path):
    """The whole file as text (UTF-8, as the tools write it); a file that is no text, such as
    a binary file, is an OSError naming it."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise OSError("%s is not a text file (byte %d is 0x%02x)" % (path, e.start + 1, data[e.start])) from None


def write_with(path, fill):
    """Writes path whole: fill(name) writes the content to a name, as a library's writer does
    (gemmi's).  Such a writer does not report a write that failed (a full disk leaves a short
    file and no error), so it writes into a pipe, and a copier of our own writes what comes
    through to a new file beside path, every write checked; the file takes path's name only
    once it is complete.  On any failure (an exception of fill, a full disk, an interruption)
    the new file is removed and path stays as it was.  Failures of the file system are an
    OSError naming path; a folder is refused as such."""
    _write_whole(path, lambda name: _through_pipe(fill, name))


def write_text(path, text):
    """Writes the text to path whole, or not at all (as write_with)."""
    def fill(name):
        with open(name, "w") as f:
            f.write(text)
    _write_whole(path, fill)


def _through_pipe(fill, name):
    """fill writes into a pipe named /dev/fd/N; a forked copier writes it on to name.  The
    copier is a process, not a thread: the library's writer holds the interpreter's lock
    while it writes, so a thread could not empty a full pipe and both would wait for ever."""
    r, w = os.pipe()
    out = os.open(name, os.O_WRONLY | os.O_TRUNC)
    pid = os.fork()
    if pid == 0:  # the copier: nothing here but reads and checked writes
        code = 0
        try:
            os.close(w)
            while True:
                chunk = os.read(r, 1 << 20)
                if not chunk:
                    break
                view = memoryview(chunk)
                while view:
                    view = view[os.write(out, view):]
            os.close(out)
        except OSError as e:
            code = e.errno or 255
        except BaseException:
            code = 255
        os._exit(code)
    os.close(r)
    os.close(out)
    failed = None
    try:
        fill("/dev/fd/%d" % w)
    except Exception as e:
        failed = e
    finally:
        os.close(w)
        _, status = os.waitpid(pid, 0)
    # A copy that failed first (a full disk) is the cause: a writer that checks its writes
    # then sees only the pipe broken.
    code = os.waitstatus_to_exitcode(status)
    if code < 0:
        raise OSError("the copy was stopped by signal %d" % -code)
    if code == 255:
        raise OSError("the copy failed")
    if code:
        raise OSError(code, os.strerror(code))
    if failed is not None:
        raise failed


def _write_whole(path, fill):
    """fill(name) writes a new file of that name beside path, raising on any failure; it takes
    path's name once fill has returned, and is removed otherwise."""
    if os.path.isdir(path):
        raise OSError("%s is a folder: name a file to write" % path)
    folder, base = os.path.split(path)
    try:
        fd, tmp = tempfile.mkstemp(prefix=base + ".", suffix=".tmp", dir=folder or ".")
    except OSError as e:
        raise OSError("cannot write %s: %s" % (path, e.strerror or e)) from None
    try:
        os.close(fd)
        # mkstemp makes the file private; the finished file has the permissions of any other.
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(tmp, 0o666 & ~mask)
        fill(tmp)
        os.replace(tmp, path)
    except OSError as e:
        _remove(tmp)
        raise OSError("cannot write %s: %s" % (path, e.strerror or e)) from None
    except BaseException:
        _remove(tmp)
        raise


def _remove(name):
    try:
        os.remove(name)
    except FileNotFoundError:
        pass


def fixed(value, width, decimals, what):
    """value in the columns of Fwidth.decimals, right-justified; ColumnError when it is no
    finite number or needs more columns (8.3 holds -999.999 to 9999.999, 6.2 -99.99 to
    999.99)."""
    value = float(value)
    if not math.isfinite(value):
        raise ColumnError("%s = %s is no finite number" % (what, value))
    text = "%*.*f" % (width, decimals, value)
    if len(text) > width:
        whole = width - decimals - 1
        raise ColumnError("%s = %s does not fit %d columns (-%s to %s)" % (
            what, text.strip(), width, "9" * (whole - 1) + "." + "9" * decimals, "9" * whole + "." + "9" * decimals))
    return text


def integer(value, width, what):
    """value in width columns, right-justified; ColumnError when it needs more."""
    text = "%*d" % (width, value)
    if len(text) > width:
        raise ColumnError("%s = %d does not fit %d columns" % (what, value, width))
    return text


def atom_columns(xyz, occupancy, b):
    """Columns 31-66 of an ATOM or HETATM record: x, y, z in 8.3, the occupancy and B in 6.2."""
    return "".join([fixed(v, 8, 3, axis) for axis, v in zip("xyz", xyz)] +
                   [fixed(occupancy, 6, 2, "the occupancy"), fixed(b, 6, 2, "B")])
