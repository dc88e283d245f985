# Clears every LOCAL_ variable but LOCAL_PATH, as the platform's does.
$(foreach v,$(filter-out LOCAL_PATH,$(filter LOCAL_%,$(.VARIABLES))),$(eval $(v) :=))
