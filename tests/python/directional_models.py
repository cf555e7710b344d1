"""The RPV and water surface models written out here, independently of the
engine, and their directional-hemispherical reflectances by fine
quadratures: what the tests of the directional surfaces check the engine
against."""
import math

import numpy as np


def cox_munk(wind):
    """Upwind and crosswind slope variances of a clean sea under a wind of
    `wind` m/s."""
    return 0.00316 * wind, 0.003 + 0.00192 * wind


def rpv_brdf(rho0, k, theta, rho_c, wo, wi):
    """The RPV BRDF (1/sr), both directions pointing away from the surface."""
    mo, mi = wo[..., 2], wi[..., 2]
    d = 1 + theta ** 2 + 2 * theta * np.sum(wo * wi, axis=-1)
    f = (1 - theta ** 2) / (np.sqrt(np.maximum(d, 1e-6)) * d)
    to = np.sqrt(np.maximum(0, 1 - mo ** 2)) / mo
    ti = np.sqrt(np.maximum(0, 1 - mi ** 2)) / mi
    so, si = np.hypot(wo[..., 0], wo[..., 1]), np.hypot(wi[..., 0], wi[..., 1])
    cos_dphi = np.clip((wo[..., 0] * wi[..., 0] + wo[..., 1] * wi[..., 1]) / np.maximum(so * si, 1e-30), -1, 1)
    g = np.sqrt(np.maximum(0, to ** 2 + ti ** 2 - 2 * to * ti * cos_dphi))
    return (1 + (1 - rho_c) / (1 + g)) * rho0 * mo ** (k - 1) * mi ** (k - 1) * f / math.pi


def rpv_reflectance(params, mu, n=600):
    """Directional-hemispherical reflectance of RPV for light at cosine mu:
    the midpoint rule in t = mu'^(k + 1) (which takes up the mu'^k of the
    integrand) and in the azimuth over half the circle (the model is even)."""
    k = params[1]
    t = (np.arange(n) + 0.5) / n
    m = t ** (1 / (k + 1))
    phi = (np.arange(n) + 0.5) / n * math.pi
    M, P = np.meshgrid(m, phi, indexing="ij")
    s = np.sqrt(1 - M ** 2)
    wi = np.stack([s * np.cos(P), s * np.sin(P), M], axis=-1)
    wo = np.array([math.sqrt(1 - mu * mu), 0.0, mu])
    return 2 * np.sum(rpv_brdf(*params, wo, wi) * M / ((k + 1) * M ** k)) / n * (math.pi / n)


def fresnel(c, n):
    """Unpolarised Fresnel reflectance from air into index n at cosine c."""
    ct = np.sqrt(np.maximum(0.0, 1 - (1 - c * c) / n ** 2))
    rs = (c - n * ct) / (c + n * ct)
    rp = (n * c - ct) / (n * c + ct)
    return (rs * rs + rp * rp) / 2


def smith_masking(v, var_up, var_cross, wind):
    """Masking of direction v by Gaussian facet slopes, in the rational
    approximation of Smith's term the model takes (Walter et al. 2007)."""
    r = np.hypot(v[..., 0], v[..., 1])
    cx, cy = v[..., 0] / np.maximum(r, 1e-30), v[..., 1] / np.maximum(r, 1e-30)
    pu = wind[0] * cx + wind[1] * cy
    pc = wind[0] * cy - wind[1] * cx
    a = v[..., 2] / np.maximum(r * np.sqrt(2 * (pc * pc * var_cross + pu * pu * var_up)), 1e-30)
    g = np.where(a < 1.6, (3.535 * a + 2.181 * a * a) / (1 + 2.276 * a + 2.577 * a * a), 1.0)
    return np.where(v[..., 2] > 0, g, 0.0)


def water_reflectance(albedo, n, var_up, var_cross, wind, w, cells=700, span=7.0):
    """Directional-hemispherical reflectance of the water model for light
    from unit direction w: the body's albedo plus the Fresnel reflection of
    the facets, summed over a fine grid of facet slopes (f cos dw' = F G1(w)
    G1(w') (m.w) / (w.z m.z) p(slopes) d(slopes), the mirror direction w')."""
    wind = np.asarray(wind, float) / np.hypot(*wind)
    su = np.linspace(-span, span, cells) * math.sqrt(var_up)
    sc = np.linspace(-span, span, cells) * math.sqrt(var_cross)
    SU, SC = np.meshgrid(su, sc, indexing="ij")
    density = np.exp(-(SU ** 2 / var_up + SC ** 2 / var_cross) / 2) / (2 * math.pi * math.sqrt(var_up * var_cross))
    m = np.stack([SU * wind[0] - SC * wind[1], SC * wind[0] + SU * wind[1], np.ones_like(SU)], axis=-1)
    m /= np.linalg.norm(m, axis=-1, keepdims=True)
    c = m @ w
    wi = 2 * c[..., None] * m - w
    seen = (c > 0) & (wi[..., 2] > 0)
    value = (fresnel(np.abs(c), n) * smith_masking(w, var_up, var_cross, wind) *
             smith_masking(wi, var_up, var_cross, wind) * np.abs(c) / (w[2] * m[..., 2]))
    specular = np.sum(np.where(seen, value * density, 0.0)) * (su[1] - su[0]) * (sc[1] - sc[0])
    return albedo + specular


def water_bihemispherical(albedo, n, var_up, var_cross, nodes=10, azimuths=8):
    """Reflectance of the water model under a uniform sky: the cosine-weighted
    mean of water_reflectance over the hemisphere (Gauss-Legendre in the
    cosine, the midpoint rule in the azimuth about the wind)."""
    x, wts = np.polynomial.legendre.leggauss(nodes)
    mus, wts = (x + 1) / 2, wts / 2
    total = 0.0
    for mu, wt in zip(mus, wts):
        s = math.sqrt(1 - mu * mu)
        for j in range(azimuths):
            phi = (j + 0.5) / azimuths * 2 * math.pi
            w = np.array([s * math.cos(phi), s * math.sin(phi), mu])
            total += 2 * wt * mu * water_reflectance(albedo, n, var_up, var_cross, (1.0, 0.0), w, cells=300) / azimuths
    return total
