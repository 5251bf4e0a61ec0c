"""The system's six module, under the name the bridge imports it by."""

import sys

import six

# Replace this module by six itself, so that `java._vendor.six` and `six` are one object and
# its lazy `six.moves` keeps working.
sys.modules[__name__] = six
