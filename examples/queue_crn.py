print("example pending")
