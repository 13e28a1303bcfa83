#!/usr/bin/python3
"""Prints each row of a CSV file (read with Python's csv module) as its fields, each followed by a tab, one row a
line.
Usage: csv_rows.py FILE"""
import csv
import sys

with open(sys.argv[1], newline="") as f:
    for row in csv.reader(f):
        print("".join(field + "\t" for field in row))
