// tinygltf's code, compiled once into the backend. Its options
// (TINYGLTF_NO_STB_IMAGE, TINYGLTF_NO_STB_IMAGE_WRITE,
// TINYGLTF_NO_EXTERNAL_IMAGE) are compile definitions of the backend target,
// so every file that includes <tiny_gltf.h> sees the same classes: images are
// neither decoded nor read from beside the model, since the exports need the
// skeleton, the motion and the buffers only. Debian's header includes
// nlohmann/json, which the backend uses already.
#define TINYGLTF_IMPLEMENTATION
#include <tiny_gltf.h>
