"""The example notebook pipeline, as data.

Four code cells of a notebook, each a component of the pipeline. A cell names
the cells whose results it uses (its parents); the pipeline parameter `factor`
reaches every run as a variable. The last cell checks the result against a
limit and fails on purpose with the default `factor`.

run_example.py sends these cells to the kernel and runs them there.
"""

PIPELINE_ID = "ostrel_example"

# Pipeline parameters: the value is Python literal text.
PARAMETERS = [
    {"name": "factor", "type": "int", "value": "2"},
]

# What the exported pipeline installs before its cells run (its steps pass
# their outputs on with cloudpickle).
PYTHON_REQUIREMENTS = ["cloudpickle", "ipython"]

LOAD = '''\
import json
import time

rows = []
for part in ([3, 1, 4], [1, 5, 9], [2, 6]):
    time.sleep(0.3)  # a slow source, read part by part
    rows.extend(part)
    print(f"loaded {len(rows)} rows")
len(rows)'''

SCALE = '''\
scaled = [row * factor for row in rows]
total = sum(scaled)
print(f"scaled {len(rows)} rows by {factor}: total {total}")
total'''

REPORT = '''\
from IPython.display import HTML, display

summary = {"rows": len(rows), "factor": factor, "total": total, "largest": max(scaled)}
display(HTML(f"<b>Total</b> {total} from {len(rows)} rows"))
display(summary)
json.dumps(summary)'''

CHECK = '''\
limit = 15
largest = max(scaled)
if largest > limit:
    raise ValueError(f"largest scaled value {largest} is above the limit {limit}")
print("every value is within the limit")'''

# In notebook order; every parent comes before its children.
CELLS = [
    {"id": "7c9e6679-7425-40de-944b-e07fc1f90ae7", "name": "load", "parents": [], "code": LOAD},
    {"id": "16fd2706-8baf-433b-82eb-8c7fada847da", "name": "scale", "parents": ["load"], "code": SCALE},
    {"id": "886313e1-3b8a-4372-9b90-0c9aee199e5d", "name": "report", "parents": ["load", "scale"],
     "code": REPORT},
    {"id": "a8098c1a-f86e-41d6-9a35-1f8c6b4e0d3e", "name": "check", "parents": ["scale"], "code": CHECK},
]

# The cell that is expected to fail with the default parameters.
FAILING_CELL = "check"
