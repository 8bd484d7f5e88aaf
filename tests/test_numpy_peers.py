"""tavlinx.BitGenerator as the libraries built on numpy's conventions use
it: scipy's quasi-Monte Carlo engines, scikit-learn's clone, cross
validation and pickled estimators."""

import pickle

import pytest

import tavlin
import tavlinx
from companion import needs_numpy, numpy
from support import PY37

pytestmark = needs_numpy


def rng(name="peer"):
    return numpy.random.Generator(tavlinx.BitGenerator(tavlin.Tavlin(name)))


def with_rng(engine, r, **kw):
    # scipy 1.15 renamed `seed` to `rng`; older ones know only `seed`.
    import inspect

    known = inspect.signature(engine).parameters
    key = "rng" if "rng" in known else "seed"
    kw[key] = r
    return engine(**{k: v for k, v in kw.items() if k in known})  # n_trials is 1.10+


ENGINES = [
    ("Sobol", lambda qmc, r: with_rng(qmc.Sobol, r, d=2)),
    ("Halton", lambda qmc, r: with_rng(qmc.Halton, r, d=2)),
    ("LatinHypercube", lambda qmc, r: with_rng(qmc.LatinHypercube, r, d=2)),
    ("PoissonDisk", lambda qmc, r: with_rng(qmc.PoissonDisk, r, d=2)),
    ("MultivariateNormalQMC", lambda qmc, r: with_rng(qmc.MultivariateNormalQMC, r, mean=[0, 0])),
    ("MultinomialQMC", lambda qmc, r: with_rng(qmc.MultinomialQMC, r, pvals=[0.25, 0.75], n_trials=8)),
]


@pytest.mark.parametrize("name, make", ENGINES, ids=[e[0] for e in ENGINES])
def test_scipy_qmc_engines_draw_reproducibly(name, make):
    qmc = pytest.importorskip("scipy.stats.qmc", reason="scipy with qmc does not install on this interpreter")
    if not hasattr(qmc, name):
        pytest.skip("this interpreter's last scipy has no qmc.%s" % name)
    # scipy spawns its children as type(bit_generator)(child seed sequence).
    saved = tavlin.Tavlin()
    start = [None] * 6
    saved.GetState(start)
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # Sobol's "power of 2" advice
        results = []
        for _ in range(2):
            tavlin.SetPackageSeed(start)
            results.append(numpy.asarray(make(qmc, rng()).random(8)).tolist())
    assert results[0] == results[1] and len(results[0]) in (2, 8)


def test_scikit_learn_clone_cross_validation_and_pickle():
    import warnings

    with warnings.catch_warnings():
        # scipy 1.5 (the last for 3.6) says so of numpy 1.19, harmlessly.
        warnings.filterwarnings("ignore", "numpy.ufunc size changed", RuntimeWarning)
        pytest.importorskip("sklearn", reason="scikit-learn does not install on this interpreter")
        from sklearn.base import clone
        from sklearn.ensemble import RandomForestClassifier
        from sklearn.model_selection import cross_val_score

    X = numpy.random.Generator(numpy.random.PCG64(0)).standard_normal((80, 4))
    y = (X[:, 0] + X[:, 1] > 0).astype(int)
    state = numpy.random.RandomState(tavlinx.BitGenerator(tavlin.Tavlin("forest")))
    est = RandomForestClassifier(n_estimators=5, random_state=state)
    twin = clone(est)
    assert twin.random_state is not state
    assert twin.random_state.random_sample(3).tolist() == state.random_sample(3).tolist()
    scores = cross_val_score(est, X, y, cv=3)
    assert scores.shape == (3,)
    if not PY37:
        return  # streams pickle from 3.7 on
    fitted = est.fit(X, y)
    again = pickle.loads(pickle.dumps(fitted))
    assert (again.predict(X) == fitted.predict(X)).all()
    assert again.random_state.random_sample(2).tolist() == fitted.random_state.random_sample(2).tolist()


def points(qmc, name, rng):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # Sobol's "power of 2" advice
        if name == "qmc_quad":
            import scipy.integrate

            if not hasattr(scipy.integrate, "qmc_quad"):
                pytest.skip("this interpreter's last scipy has no qmc_quad")
            engine = with_rng(qmc.Halton, rng, d=1)
            return [float(scipy.integrate.qmc_quad(lambda x: x[0] ** 2, [0], [1], qrng=engine).integral)]
        engine = dict(ENGINES)[name](qmc, rng)
        return numpy.asarray(engine.random(8)).tolist()


@pytest.mark.parametrize("name", ["Sobol", "Halton", "LatinHypercube", "qmc_quad"])
def test_scipy_qmc_differs_on_every_substream_and_replication(name):
    qmc = pytest.importorskip("scipy.stats.qmc", reason="scipy with qmc does not install on this interpreter")
    s = tavlin.Tavlin("qmc")
    seen = []
    for r in range(4):
        tavlinx.substream(s, r)
        seen.append(points(qmc, name, numpy.random.Generator(tavlinx.BitGenerator(s))))
    s.ResetStartStream()
    s.RandU01()  # another position in substream 0
    seen.append(points(qmc, name, numpy.random.Generator(tavlinx.BitGenerator(s))))
    assert all(seen.count(p) == 1 for p in seen), seen
    # The same place gives the same points.
    tavlinx.substream(s, 2)
    assert points(qmc, name, numpy.random.Generator(tavlinx.BitGenerator(s))) == seen[2]

    def model(r, stream):
        return points(qmc, name, numpy.random.Generator(tavlinx.BitGenerator(stream)))

    results = list(tavlinx.replicate(model, 4, ["qmc"], seed=7))
    assert all(results.count(p) == 1 for p in results), results
