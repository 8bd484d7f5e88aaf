"""The variance of the estimated difference as replications are added."""

import matplotlib.pyplot as plt
import numpy as np

from queue_runs import differences

FIRST = 10  # below this, the variance estimated from the replications themselves is mostly noise

fig, ax = plt.subplots()
for values, color, label in zip(
    differences(), ("#1f5f8b", "#c9a227"), ("common random numbers", "independent streams")
):
    values = np.array(values)
    n = np.arange(FIRST, len(values) + 1)
    # The variance of the mean of the first n replications, estimated from them.
    var = np.array([values[:k].var(ddof=1) / k for k in n])
    ax.loglog(n, var, color=color, label=label, linewidth=1.6)
    ax.loglog(n, var[-1] * n[-1] / n, color=color, linestyle=":", linewidth=1.2)
ax.set_xlabel("replications n")
ax.set_ylabel("estimated variance of the mean difference")
ax.set_title("dotted: the 1/n that the variance follows", fontsize=10)
ax.legend(frameon=False)
