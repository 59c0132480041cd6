# The layering check (scripts/check-layers) over a planted tree whose links come from a real
# CMake configure of tests/layers/planted: what it reports for an unlinked include, for a
# header a dependency keeps to itself, for two rooms including each other, and for an
# allowlist, including one that allows what nothing does any more.
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ["QUENLOW_SOURCE_DIR"]
CMAKE = os.environ.get("QUENLOW_CMAKE_COMMAND", "cmake")
C_COMPILER = os.environ.get("QUENLOW_C_COMPILER", "cc")
PLANTED = os.path.join(SOURCE_DIR, "tests", "layers", "planted")
CHECKER = os.path.join(SOURCE_DIR, "scripts", "check-layers")

UNLINKED = [
    "rooms/gamma/Gamma.c:6: includes rooms/delta/Delta.h, but gamma does not link delta",
    "rooms/gamma/Gamma.c:7: includes rooms/hidden/Hidden.h, but gamma does not link hidden",
]
CYCLE = [
    "include cycle between rooms: rooms/alpha -> rooms/beta -> rooms/alpha",
    "    rooms/alpha/Alpha.h:2: includes rooms/beta/Beta.h",
    "    rooms/beta/Beta.c:3: includes rooms/alpha/Alpha.h",
]


class planted_tree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="check-layers-")
        build = os.path.join(cls.scratch, "build")
        subprocess.run([CMAKE, "-S", PLANTED, "-B", build, f"-DCMAKE_C_COMPILER={C_COMPILER}",
                        "-DROOM_LINKS_MODULE=" + os.path.join(SOURCE_DIR, "cmake", "RoomLinks.cmake")],
                       check=True, stdout=subprocess.DEVNULL)
        cls.links = os.path.join(build, "room-links.txt")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def run_check(self, allowlist):
        command = [sys.executable, CHECKER, "--source-dir", PLANTED, "--links", self.links, "rooms"]
        if allowlist is not None:
            path = os.path.join(self.scratch, "allowed.txt")
            with open(path, "w", encoding="utf-8") as file:
                file.write(allowlist)
            command[2:2] = ["--allow", path]
        result = subprocess.run(command, capture_output=True, text=True)
        return result.returncode, result.stdout.splitlines()

    def test_each_unlinked_include_and_each_cycle_is_named_with_its_lines(self):
        allow_all = "rooms/beta -> rooms/alpha  # the cycle\nrooms/gamma -> rooms/delta\nrooms/gamma -> rooms/hidden\n"
        cases = [
            ("no allowlist", None, 1, UNLINKED + CYCLE),
            ("an empty allowlist", "# nothing allowed\n", 1, UNLINKED + CYCLE),
            ("the cycle allowed from one side", "rooms/beta -> rooms/alpha\n", 1, UNLINKED),
            ("one unlinked room allowed", "rooms/gamma -> rooms/hidden\n", 1, UNLINKED[:1] + CYCLE),
            ("everything allowed", allow_all, 0, None),
            ("an entry no include needs", allow_all + "rooms/delta -> rooms/gamma\n", 1, [
                self.scratch + "/allowed.txt:4: rooms/delta -> rooms/gamma is allowed, but no file "
                "of rooms/delta includes a header of rooms/gamma any more: take the line out"]),
        ]
        for name, allowlist, status, expected in cases:
            with self.subTest(name):
                returned, lines = self.run_check(allowlist)
                self.assertEqual(returned, status, lines)
                if expected is None:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0], r"^check-layers: \d+ includes, each of a linked room, and no cycle$")
                else:
                    self.assertEqual(lines, expected)

    def test_a_malformed_allowlist_is_refused(self):
        returned, lines = self.run_check("rooms/beta rooms/alpha\n")
        self.assertEqual((returned, lines), (2, []))


if __name__ == "__main__":
    unittest.main()
