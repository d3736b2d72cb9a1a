"""The version a release carries: the one its executable reports, from the project's version.

  make_release_test.py --source DIR --old-app BIN --new-app BIN --project-version V

--old-app reports 1.0.42, --new-app 1.0.43 (the update journey's builds).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def fake_build(root, binary, version):
    """A build folder as scripts/make-release reads it: its install step puts `binary` (and
    an installer) in the application folder, and its release record says `version`."""
    build = os.path.join(root, "build")
    os.makedirs(os.path.join(build, "release"))
    with open(os.path.join(build, "release", "app.json"), "w") as f:
        json.dump({"version": version, "platform": "linux-x86_64-bundle", "folder": "lib/pebblekin"}, f)
    marker = os.path.join(root, "bundle-identifier")
    with open(marker, "w") as f:
        f.write("com.nerb.school.app\n")
    with open(os.path.join(build, "cmake_install.cmake"), "w") as f:
        f.write('file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/pebblekin" TYPE PROGRAM '
                'RENAME pebblekin FILES "%s")\n' % binary)
        f.write('file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/pebblekin" TYPE PROGRAM '
                'RENAME pebblekin-installer FILES "/bin/true")\n')
        f.write('file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/pebblekin" TYPE FILE FILES "%s")\n' % marker)
    return build


class MakeRelease(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="pk-release-test-")
        self.root = self.dir.name
        self.key = os.path.join(self.root, "key.sec")
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(self.root, "key.pub"), "-s", self.key],
                       check=True, capture_output=True)

    def tearDown(self):
        self.dir.cleanup()

    def release(self, binary, version):
        out = os.path.join(self.root, "out")
        build = fake_build(self.root, binary, version)
        r = subprocess.run([os.path.join(ARGS.source, "scripts", "make-release"), "--build", build, "--key", self.key,
                            "--base-url", "https://storage.example/app", "--out", out],
                           capture_output=True, text=True)
        return r, sorted(os.listdir(out)) if os.path.isdir(out) else []

    def test_a_binary_of_another_version_is_refused(self):
        # (binary, the release's version, what make-release says or None when it publishes)
        cases = [
            (ARGS.new_app, "1.0.43", None),
            (ARGS.old_app, "1.0.43", "the executable reports version 1.0.42, not the release's 1.0.43"),
            (ARGS.new_app, "1.0.42", "the executable reports version 1.0.43, not the release's 1.0.42"),
            ("/bin/true", "1.0.43", "the executable reports version (none found), not the release's 1.0.43"),
        ]
        for binary, version, says in cases:
            with self.subTest(binary=binary, version=version):
                self.tearDown()
                self.setUp()
                r, published = self.release(binary, version)
                if says is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    name = "pebblekin-%s-linux-x86_64-bundle.tar.gz" % version
                    self.assertEqual(published, ["latest.json", name, name + ".minisig"])
                else:
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(says, r.stderr)
                    self.assertEqual(published, [], "nothing is published")

    def test_the_version_is_the_projects_whatever_the_cache_holds(self):
        # A tree configured before the project's version was raised keeps its cache: here
        # the cache is given an older version, as such a tree holds it.
        build = os.path.join(self.root, "tree")
        r = subprocess.run(["cmake", "-S", ARGS.source, "-B", build, "-G", "Ninja", "-DPK_APP_VERSION=1.0.1",
                            "-DPK_BUILD_TESTS=OFF", "-DPK_BUILD_BENCH=OFF"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        with open(os.path.join(build, "variants", "shipping", "settings.cpp")) as f:
            settings = f.read()
        self.assertIn('"pebblekin-app-version=" R"pk(%s)pk"' % ARGS.project_version, settings)
        with open(os.path.join(build, "release", "app.json")) as f:
            self.assertEqual(json.load(f)["version"], ARGS.project_version)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    for name in ("--source", "--old-app", "--new-app", "--project-version"):
        p.add_argument(name, required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
