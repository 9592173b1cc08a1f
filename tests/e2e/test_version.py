"""The executable starts and reports its version."""

import unittest

from harness import VorndTestCase


class VersionTest(VorndTestCase):
    def test_version_words(self):
        for word in ("version", "-V", "--version"):
            r = self.v.run(word, "ignored")
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stdout, b"0.6.0\n")


if __name__ == "__main__":
    unittest.main()
