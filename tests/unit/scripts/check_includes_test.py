"""The include rule's checker, on small trees made for each case."""
import importlib.machinery
import importlib.util
import pathlib
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else "scripts/check-includes")
loader = importlib.machinery.SourceFileLoader("check_includes", str(SCRIPT))
module_def = importlib.util.spec_from_loader("check_includes", loader)
check_includes = importlib.util.module_from_spec(module_def)
loader.exec_module(check_includes)

# Headers every case's tree holds, so that a name can resolve beside the including file.
PLANTED = ["desktop/gtk/glib/gobject.hpp", "shell/commands.hpp"]

# (file, the line it holds, whether that breaks the rule)
CASES = [
    ("shell/run.cpp", '#include "desktop/app.hpp"', False),
    ("shell/run.cpp", '#include "web/assets.hpp"', False),
    ("shell/run.cpp", '#include "shell/reporting/reporting.hpp"', False),
    ("shell/setup.cpp", '#include "setup.hpp"', False),
    ("desktop/gtk/gtk_backend.cpp", '#include "desktop/app.hpp"', False),
    ("desktop/gtk/gtk_backend.cpp", '#include "desktop/gtk/ui/menus.hpp"', False),
    ("desktop/gtk/ui/menus.cpp", '#include "desktop/gtk/glib/gobject.hpp"', False),
    ("desktop/gtk/page_view.cpp", '#include "desktop/gtk/glib/gobject.hpp"', False),
    ("desktop/memory/memory_backend.cpp", '#include "desktop/framework_commands.hpp"', False),
    ("updater/updater.cpp", '#include "http/client.hpp"', False),
    ("desktop/gtk/gtk_window.cpp", "#include <gtk/gtk.h>", False),
    ("desktop/gtk/local_scheme.cpp", "#include <libsoup/soup.h>", False),
    ("shell/run.cpp", "#include <string>", False),
    ("desktop/app.hpp", "// #include \"shell/run.hpp\" in a comment", False),
    ("desktop/gtk/ui/menus.cpp", '#include "../glib/gobject.hpp"', False),
    ("desktop/gtk/gtk_backend.cpp", '#include "../window.hpp"', False),
    ("desktop/gtk/gtk_backend.cpp", "#include <X11/Xlib.h>", False),
    ("cmake/settings.cpp.in", '#include "context/settings.hpp"', False),
    # above its layer
    ("desktop/gtk/ui/menus.cpp", '#include "../gtk_window.hpp"', True),
    ("desktop/app.hpp", '#include "shell/run.hpp"', True),
    ("desktop/window.hpp", '#include "desktop/gtk/gtk_window.hpp"', True),
    ("desktop/memory/memory_backend.cpp", '#include "desktop/gtk/glib/gobject.hpp"', True),
    ("desktop/gtk/ui/menus.cpp", '#include "desktop/gtk/gtk_backend.hpp"', True),
    ("desktop/gtk/glib/gobject.hpp", '#include "desktop/gtk/ui/menus.hpp"', True),
    ("context/url.cpp", '#include "async/runtime.hpp"', True),
    ("async/runtime.cpp", '#include "http/client.hpp"', True),
    ("http/client.cpp", '#include "desktop/app.hpp"', True),
    ("updater/updater.cpp", '#include "shell/updating/updating.hpp"', True),
    ("web/assets.hpp", '#include "desktop/app.hpp"', True),
    ("cmake/settings.cpp.in", '#include "shell/commands.hpp"', True),
    # whatever the brackets, and through relative paths
    ("desktop/app.cpp", "#include <shell/commands.hpp>", True),
    ("desktop/app.cpp", "#include <shell/run.hpp>", True),
    ("desktop/app.cpp", '#include "../shell/commands.hpp"', True),
    ("desktop/app.cpp", '#include "./../shell/run.hpp"', True),
    ("desktop/app.cpp", '#include "desktop/../shell/run.hpp"', True),
    ("desktop/gtk/ui/menus.cpp", '#include "../../../shell/run.hpp"', True),
    ("desktop/window.cpp", '#include "gtk/gobject.hpp"', True),
    # beside its layer
    ("shell/reporting/text.cpp", '#include "shell/updating/updating.hpp"', True),
    ("shell/updating/update_check.cpp", '#include "shell/commands.hpp"', True),
    # the test backend and the GUI toolkit stay out of the application
    ("shell/setup.cpp", '#include "desktop/memory/memory_backend.hpp"', True),
    ("shell/setup.cpp", '#include "desktop/gtk/gtk_backend.hpp"', True),
    ("shell/setup.cpp", "#include <gtk/gtk.h>", True),
    ("desktop/run_support.cpp", "#  include <glib-object.h>", True),
    ("updater/install.cpp", "#include <webkit2/webkit2.h>", True),
    ("shell/setup.cpp", '#include "gtk/gtk.h"', True),
    ("desktop/app.cpp", "#include <X11/Xlib.h>", True),
    ("shell/run.cpp", "#include <X11/extensions/Xrandr.h>", True),
]


# (a file, whether its folder is a fault for being in no layer of the table)
FOLDERS = [
    ("newpart/main.cpp", True),
    ("shell/newpart/part.cpp", False),  # within a layer: judged by its rules
    ("main.cpp", True),  # the root is no layer either
    ("tests/e2e/new/case.cpp", False),
    ("bench/new/bench.cpp", False),
    ("fuzz/new/target.cpp", False),
    ("build/default/generated/settings.cpp", False),
    (".cache/x.cpp", False),
    ("packaging/entry.desktop.in", False),  # no C++
    ("newpart/README.md", False),
    ("newlayer/settings.hpp.in", True),
]


class IncludeRule(unittest.TestCase):
    def test_cases(self):
        for file, line, breaks in CASES:
            with self.subTest(file=file, line=line), tempfile.TemporaryDirectory() as root:
                for header in PLANTED:
                    planted = pathlib.Path(root) / header
                    planted.parent.mkdir(parents=True, exist_ok=True)
                    planted.write_text("#pragma once\n")
                path = pathlib.Path(root) / file
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text("#pragma once\n" + line + "\n")
                faults = check_includes.check(root)
                self.assertEqual(bool(faults), breaks, faults)
                if breaks:
                    self.assertIn(f"{file}:2", faults[0])

    def test_a_folder_in_no_layer_is_a_fault(self):
        for file, unknown in FOLDERS:
            with self.subTest(file=file), tempfile.TemporaryDirectory() as root:
                path = pathlib.Path(root) / file
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text("#include <string>\n")
                faults = check_includes.check(root)
                folder = pathlib.PurePosixPath(file).parent.as_posix()
                self.assertEqual(faults, [f"{folder}/: holds sources but is in no layer of the table in "
                                          "scripts/check-includes"] if unknown else [])

    def test_the_repository_keeps_the_rule(self):
        self.assertEqual(check_includes.check(SCRIPT.resolve().parent.parent), [])


if __name__ == "__main__":
    unittest.main()
