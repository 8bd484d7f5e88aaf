"""Cached roots at each use: a root that lacks packages is completed or made
again, and what the machine lacks for emulation is named, never skipped."""

import os

import pytest

from testrun import emulated, roots


def dpkg_status(root, names):
    path = os.path.join(str(root), "var", "lib", "dpkg")
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "status"), "w") as f:
        for name in names:
            f.write("Package: %s\nStatus: install ok installed\nVersion: 1\n\n" % name)


@pytest.fixture
def calls(monkeypatch):
    """The unstable root's steps, recorded instead of run."""
    made = []
    monkeypatch.setattr(roots.os, "geteuid", lambda: 0)
    monkeypatch.setattr(roots, "stale_settings", lambda root: [])
    monkeypatch.setattr(roots, "refresh", lambda root, log, run: made.append("refresh"))
    monkeypatch.setattr(roots, "make", lambda root, log, run: (made.append("make"), dpkg_status(root, roots.PACKAGES)))
    return made


@pytest.mark.parametrize(
    "installs, expected", [(True, ["refresh", "add", "refresh"]), (False, ["refresh", "add", "make", "refresh"])]
)
def test_a_root_of_an_older_package_list_is_completed_in_place(tmp_path, monkeypatch, calls, installs, expected):
    root = tmp_path / "sid-root"
    dpkg_status(root, [p for p in roots.PACKAGES if p != "python3.14-dbg"])

    def add(path, packages, log, run):
        calls.append("add")
        assert packages == ["python3.14-dbg"]
        if installs:
            dpkg_status(path, roots.PACKAGES)

    monkeypatch.setattr(roots, "add_packages", add)
    r = roots.Root(str(root))
    try:
        r.prepare(str(tmp_path / "log"))
    finally:
        r.close()
    assert calls == expected
    assert (r.added, r.made) == ((["python3.14-dbg"], False) if installs else ([], True))
    assert roots.missing_packages(str(root)) == []


def test_no_root_at_all_is_made_without_trying_apt_in_it(tmp_path, monkeypatch, calls):
    monkeypatch.setattr(roots, "add_packages", lambda *a: calls.append("add"))
    r = roots.Root(str(tmp_path / "sid-root"))
    try:
        r.prepare(str(tmp_path / "log"))
    finally:
        r.close()
    assert calls == ["make", "refresh"] and r.made


def test_the_kernels_record_of_an_interpreter(tmp_path, monkeypatch):
    monkeypatch.setattr(emulated, "BINFMT_DIR", str(tmp_path))
    (tmp_path / "qemu-aarch64").write_text(
        "enabled\ninterpreter /usr/libexec/qemu-binfmt/aarch64-binfmt-P\nflags: PF\noffset 0\n"
        "magic 7f454c460201010000000000000000000200b700\n"
    )
    (tmp_path / "qemu-s390x").write_text("disabled\ninterpreter /usr/bin/qemu-s390x-static\nflags: \n")
    assert emulated.binfmt_entry("qemu-aarch64") == {
        "enabled": True,
        "interpreter": "/usr/libexec/qemu-binfmt/aarch64-binfmt-P",
        "flags": "PF",
    }
    assert emulated.binfmt_entry("qemu-s390x")["enabled"] is False
    assert emulated.binfmt_entry("qemu-mips") is None


def test_a_kernel_without_binfmt_misc_is_named(monkeypatch, tmp_path):
    monkeypatch.setattr(emulated, "kernel_has_binfmt", lambda: False)
    with pytest.raises(emulated.Unavailable, match="kernel has no binfmt_misc support"):
        emulated.ensure_binfmt("s390x", str(tmp_path / "log"), lambda *a, **kw: 1)


def test_an_interpreter_that_will_not_register_is_named(monkeypatch, tmp_path):
    monkeypatch.setattr(emulated, "kernel_has_binfmt", lambda: True)
    monkeypatch.setattr(emulated, "BINFMT_DIR", str(tmp_path))
    (tmp_path / "register").write_text("")
    tried = []
    with pytest.raises(emulated.Unavailable, match="no enabled qemu-aarch64"):
        emulated.ensure_binfmt("arm64", str(tmp_path / "log"), lambda cmd, log, **kw: tried.append(cmd[1:]) or 2)
    assert ["--enable", "qemu-aarch64"] in tried and ["--import", "qemu-aarch64"] in tried


def test_no_qemu_package_is_named(monkeypatch, tmp_path):
    monkeypatch.setattr(emulated, "host_package_missing", lambda name: name == "qemu-user-static")
    log = tmp_path / "log"
    log.write_text("")
    tried = []
    with pytest.raises(emulated.Unavailable, match="qemu-user-static cannot be installed"):
        emulated.ensure_host_packages(str(log), lambda cmd, log, **kw: tried.append(cmd[-1]) or 100)
    assert tried == ["qemu-user-static", "-q", "qemu-user-static"]  # install, update, install


def test_an_emulated_root_that_lost_a_package_is_made_again(tmp_path, monkeypatch):
    root = tmp_path / "bookworm-s390x-root"
    dpkg_status(root, [p for p in emulated.ARCHES["s390x"].packages if p != "python3-numpy"])
    made = []
    monkeypatch.setattr(emulated.os, "geteuid", lambda: 0)
    monkeypatch.setattr(emulated, "ensure_host_packages", lambda log, run: None)
    monkeypatch.setattr(emulated, "ensure_binfmt", lambda arch, log, run: {"flags": "PF", "interpreter": None})
    monkeypatch.setattr(emulated.base, "stale_settings", lambda root: [])
    monkeypatch.setattr(emulated.base, "refresh", lambda root, log, run: None)
    monkeypatch.setattr(emulated.EmulatedRoot, "probe", lambda self, log, run: "3.11.2")

    def make(arch, path, log, run):
        made.append(arch)
        dpkg_status(path, emulated.ARCHES[arch].packages)

    monkeypatch.setattr(emulated, "make", make)
    r = emulated.EmulatedRoot("s390x", str(root))
    try:
        r.prepare(str(tmp_path / "log"))
        assert made == ["s390x"] and r.made
        r.made = False
        r.prepare(str(tmp_path / "log"))  # complete now: only checked
        assert made == ["s390x"] and not r.made
    finally:
        r.close()
