# Records the module just declared: one line per module on standard output,
# with every library it links or takes headers from.
$(info MODULE $(LOCAL_MODULE)|$(kq_class)|$(strip $(LOCAL_MODULE_STEM))|$(strip $(LOCAL_MODULE_RELATIVE_PATH))|$(strip $(LOCAL_SRC_FILES))|$(strip $(LOCAL_C_INCLUDES))|$(strip $(LOCAL_CFLAGS) $(LOCAL_CPPFLAGS))|$(strip $(LOCAL_SHARED_LIBRARIES))|$(strip $(LOCAL_CXX_STL))|$(strip $(LOCAL_STATIC_LIBRARIES))|$(strip $(LOCAL_WHOLE_STATIC_LIBRARIES))|$(strip $(LOCAL_HEADER_LIBRARIES))|$(strip $(LOCAL_VENDOR_MODULE)))
