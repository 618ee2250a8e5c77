"""Every model class of the module has its row in a family's ROWS: the shared contract, and with
it the comparison with an independent reference, runs only over the classes that have one."""
import importlib
import pathlib

import sc_dravik_engine as sc

# The module body adds the point neurons among classes that are not models; the registry adds
# the model library in one block, between LapicqueNeuron and NetworkRunner.
POINT_NEURONS = ["FixedPointLif", "Izhikevich", "AdExNeuron", "ExpIFNeuron", "LapicqueNeuron"]


def model_classes():
    names = sc.__all__
    return POINT_NEURONS + names[names.index("LapicqueNeuron") + 1:names.index("NetworkRunner")]


def row_names():
    """The class names of every family's ROWS (the test files beside this one)."""
    names = set()
    for path in pathlib.Path(__file__).resolve().parent.glob("test_*.py"):
        names |= {row.name for row in getattr(importlib.import_module(path.stem), "ROWS", ())}
    return names


def test_every_model_class_has_a_reference_row():
    classes, rows = model_classes(), row_names()
    assert [n for n in classes if n not in rows] == [], "model classes without a row in a family's ROWS"
    # A row for a class outside the list would mean the list misses a model class.
    assert sorted(rows - set(classes)) == []
