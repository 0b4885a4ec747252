# SPDX-License-Identifier: LGPL-2.1-or-later
# user-suite/ is a user's test suite, run by test_pytest_plugin.py in
# pytest processes of its own (some of its tests fail on purpose), never
# as part of this one.
collect_ignore = ["user-suite"]
