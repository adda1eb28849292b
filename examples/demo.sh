#!/bin/sh
# Placeholder demo until the bundled examples exist.
echo "fsktape demo: nothing bundled yet"
