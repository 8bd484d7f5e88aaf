"""Where a row's commands run: this machine, or inside the Debian root."""

import os

from testrun import ROOT, roots
from testrun.commands import run


class Host:
    """This machine, with cmake and ninja from `tools` first on the PATH."""

    where = ""
    on_host = True

    def __init__(self, tools):
        self.tools = tools

    def run(self, cmd, log, extra_env=None, **kw):
        env = dict(os.environ)
        env["PATH"] = self.tools + os.pathsep + env.get("PATH", "")
        # pyenv shims must not pick another interpreter for the build.
        env.pop("PYENV_VERSION", None)
        env.update(extra_env or {})
        return run(cmd, log, env=env, **kw)

    def tool(self, name):
        return os.path.join(self.tools, name)

    def has_python(self, python, version):
        return os.path.exists(python)


class InRoot:
    """The Debian unstable root, with this clone bound in at its own path,
    so that builds, venvs, logs and reports under build/ are the same files
    on both sides."""

    where = ", " + roots.LABEL

    def __init__(self, root):
        self.root = root

    def run(self, cmd, log, extra_env=None, **kw):
        return run(
            roots.command(self.root.path, cmd, binds=[ROOT], cwd=kw.pop("cwd", ROOT)),
            log,
            env=roots.environment(self.root.path, extra_env),
            shown="[in %s] %s" % (self.root.path, " ".join(cmd)),
            **kw,
        )

    def tool(self, name):
        return name  # the root's own cmake and ninja

    def has_python(self, python, version):
        # The venv's python links to the root's interpreter, which the host
        # sees only under the root.
        return os.path.lexists(python) and os.path.exists(roots.inside(self.root.path, "/usr/bin/python" + version))
