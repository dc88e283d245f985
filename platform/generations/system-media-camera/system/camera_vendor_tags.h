// Stands in for system/media/camera/include/system/camera_vendor_tags.h.
#pragma once
typedef struct vendor_tag_ops vendor_tag_ops_t;
