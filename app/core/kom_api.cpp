/*
 * Gives KomApi's virtual destructor, its one function that is not pure, a single out-of-line
 * definition.
 */
#include "app/core/kom_api.h"

KomApi::~KomApi() = default;
