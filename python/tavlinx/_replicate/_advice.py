"""What replicate says when an executor cannot run the model: a model that
does not pickle, a module that the workers cannot import, an object that
is no executor. Each keeps the executor's own error as its cause."""

import pickle
from typing import Any

GUIDE = 'see "Other engines" in the replications guide'


def not_an_executor(executor: Any) -> TypeError:
    return TypeError(
        "executor must be None, a concurrent.futures.Executor (ProcessPoolExecutor, ThreadPoolExecutor, "
        "joblib's loky executor, mpi4py's MPIPoolExecutor) or a dask.distributed.Client, got %s; another "
        "engine needs a concurrent.futures.Executor of a few lines around it: %s" % (type(executor).__name__, GUIDE)
    )


def _name(model: Any) -> str:
    return str(getattr(model, "__qualname__", None) or type(model).__name__)


def pickles(model: Any) -> bool:
    try:
        pickle.dumps(model, 4)
    except Exception:
        return False
    return True


def unpicklable_model(model: Any, exc: BaseException) -> TypeError:
    """The model does not pickle, and the executor sends it pickled; `exc`,
    the pickler's error, becomes the cause."""
    return TypeError(
        "the model %s does not pickle, and this executor sends it to its workers pickled: define it with def "
        "at the top level of a module or of the script (not a lambda, nor inside a function), or run it with "
        "executor=None or on a thread pool" % _name(model)
    )


def unimportable_module(exc: ModuleNotFoundError) -> ModuleNotFoundError:
    """A Dask worker could not load the model (or tavlinx's chunk) for want
    of a module."""
    name = exc.name or "?"
    if name.split(".")[0] in ("tavlin", "tavlinx"):
        what = "tavlin is not installed where the Dask workers run: install it on every worker and the scheduler"
    else:
        what = (
            "the Dask workers cannot import %r, which the model needs: install it on every worker, or send a "
            "module of one file with client.upload_file(%r) before the call" % (name, name.split(".")[0] + ".py")
        )
    return ModuleNotFoundError("%s (%s)" % (what, exc), name=exc.name)
