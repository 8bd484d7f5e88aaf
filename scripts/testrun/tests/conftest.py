import os
import sys

# The package lives beside run_tests.py, which puts scripts/ on the path.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
