// The mem* routines of this driver's firmware image.
#include "nv_image_mem.h"
