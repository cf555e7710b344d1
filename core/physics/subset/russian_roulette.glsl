// Russian roulette and the weights below which a path ends, in the common
// subset of C++ and GLSL.
#ifndef VORN_SUBSET_RUSSIAN_ROULETTE_GLSL
#define VORN_SUBSET_RUSSIAN_ROULETTE_GLSL

// A path survives roulette with the largest of its band weights, but never
// with more than this: a bright path still ends now and then.
VORN_CONST float kRouletteMaxSurvival = 0.95f;
// A photon scattered with a smaller pdf, or weighing less in every band, ends.
VORN_CONST float kPhotonPdfCutoff = 1e-8f;
// 1e-8 in double precision: the quotient of two exact floats is rounded once,
// as the literal is (GLSL's unsuffixed literals are floats).
VORN_CONST double kPhotonWeightCutoff = double(1.0f) / double(100000000.0f);

// Survival probability of a path whose largest band weight is `largest`;
// a surviving path's weights are divided by it.
VORN_FN float roulette_survival(float largest) {
    return largest < kRouletteMaxSurvival ? largest : kRouletteMaxSurvival;
}

#endif
