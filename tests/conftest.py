import os
import sys

# Tests import the package that is installed (CI) or built in place (development).
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
